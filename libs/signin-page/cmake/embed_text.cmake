# Compiles a text file of the source tree into a target as a std::string_view constant.
#
#   include(cmake/embed_text.cmake)
#   vorlix_embed_text(<target> INPUT <file> NAME <constant> NAMESPACE <a::b> [PIECES <file>...])
#
# defines `extern const std::string_view <a::b>::<constant>;` holding the file's text
# without its trailing line breaks. Each of PIECES (text shared by several inputs) takes
# the place of the input's line "  // @piece <its file name>"; an input without that
# line is an error. The files are read at build time, so editing one rebuilds the
# constant. Run with -P, this same file does the conversion.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" text)
  string(REGEX REPLACE "[\r\n]+$" "" text "${text}")
  if(PIECES)
    string(REPLACE "|" ";" pieces "${PIECES}")
    foreach(piece IN LISTS pieces)
      get_filename_component(piece_name "${piece}" NAME)
      file(READ "${piece}" piece_text)
      string(REGEX REPLACE "[\r\n]+$" "" piece_text "${piece_text}")
      set(marker "  // @piece ${piece_name}")
      string(FIND "${text}" "${marker}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "${INPUT} has no line \"${marker}\"")
      endif()
      string(REPLACE "${marker}" "${piece_text}" text "${text}")
    endforeach()
  endif()
  set(delimiter "vorlix_embed")
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )${delimiter}\"")
  endif()
  file(WRITE "${OUTPUT}"
    "// Generated at build time from ${INPUT}; edit that file instead.\n"
    "#include <string_view>\n\n"
    "namespace ${NAMESPACE} {\n"
    "extern const std::string_view ${NAME};\n"
    "const std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n"
    "}  // namespace ${NAMESPACE}\n")
  return()
endif()

set(VORLIX_EMBED_TEXT_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(vorlix_embed_text target)
  cmake_parse_arguments(ARG "" "INPUT;NAME;NAMESPACE" "PIECES" ${ARGN})
  if(NOT ARG_INPUT OR NOT ARG_NAME OR NOT ARG_NAMESPACE)
    message(FATAL_ERROR "vorlix_embed_text(${target}): INPUT, NAME and NAMESPACE are required")
  endif()
  get_filename_component(input "${ARG_INPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(stem "${input}" NAME_WE)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/embedded/${stem}_text.cpp")
  set(pieces)
  foreach(piece IN LISTS ARG_PIECES)
    get_filename_component(piece "${piece}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND pieces "${piece}")
  endforeach()
  string(REPLACE ";" "|" pieces_arg "${pieces}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${input}" "-DOUTPUT=${output}" "-DNAME=${ARG_NAME}"
            "-DNAMESPACE=${ARG_NAMESPACE}" "-DPIECES=${pieces_arg}" -P "${VORLIX_EMBED_TEXT_SCRIPT}"
    DEPENDS "${input}" ${pieces} "${VORLIX_EMBED_TEXT_SCRIPT}"
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
