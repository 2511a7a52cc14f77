# Run by ctest before it starts (through a program's test include file, see vorlix_test):
# lists the cases of one GoogleTest program and writes one CTest entry per test suite,
# each running every case of its suite in one process. Starting a checked program costs
# 0.3-3.5 s of processor time (the loader binding its shared libraries, the sanitizer's
# set-up and leak scan), which one process per case paid ~1,300 times per run. Cases
# named in SEPARATE keep an entry of their own under their own name (they carry
# properties of their own: a longer time limit, a cost, a fixture), and a suite left with
# one case keeps that case's name. A suite's entry is named <program>.<Suite>: programs
# share some suite names.
#
# vorlix_write_suite_tests(PROGRAM <name> EXECUTABLE <path> WORKING_DIRECTORY <dir> OUTPUT <file>
#                          TIMEOUT <seconds per case> [SEPARATE <Suite.Case>...]
#                          [PROPERTIES <name> <value>...])
cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)

function(vorlix_write_suite_tests)
  cmake_parse_arguments(ARG "" "PROGRAM;EXECUTABLE;WORKING_DIRECTORY;OUTPUT;TIMEOUT" "SEPARATE;PROPERTIES" ${ARGN})
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
                  WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}"
                  TIMEOUT 300
                  OUTPUT_VARIABLE listing
                  ERROR_VARIABLE listing_errors
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the cases of ${ARG_EXECUTABLE} failed (${result}):\n${listing}${listing_errors}")
  endif()
  # Parameter comments ("  # GetParam() = ...") may hold any character; names do not.
  string(REGEX REPLACE "[ \t]+#[^\n]*" "" listing "${listing}")
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")

  set(properties "")
  foreach(item IN LISTS ARG_PROPERTIES)
    string(APPEND properties " [==[${item}]==]")
  endforeach()

  set(script "")
  set(suite "")
  set(suites "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^Running main\\(\\)")
      continue()
    elseif(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(cases_${suite} "")
    elseif(line MATCHES "^  +([^ ]+)$" AND suite)
      list(APPEND cases_${suite} "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  foreach(suite IN LISTS suites)
    set(grouped "")
    foreach(case IN LISTS cases_${suite})
      if("${suite}.${case}" IN_LIST ARG_SEPARATE)
        _vorlix_suite_entry("${suite}.${case}" "${suite}.${case}" 1)
      elseif(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "^DISABLED_")
        list(APPEND grouped "${case}")
      endif()
    endforeach()
    list(LENGTH grouped count)
    if(count EQUAL 1)
      _vorlix_suite_entry("${suite}.${grouped}" "${suite}.${grouped}" 1)
    elseif(count GREATER 1)
      set(exclude "")
      foreach(case IN LISTS cases_${suite})
        if(NOT case IN_LIST grouped)
          string(APPEND exclude ":${suite}.${case}")
        endif()
      endforeach()
      if(exclude)
        string(SUBSTRING "${exclude}" 1 -1 exclude)
        set(exclude "-${exclude}")
      endif()
      _vorlix_suite_entry("${ARG_PROGRAM}.${suite}" "${suite}.*${exclude}" ${count})
    endif()
  endforeach()
  file(WRITE "${ARG_OUTPUT}" "${script}")
endfunction()

# Appends to the caller's script one entry running the cases <filter> selects.
macro(_vorlix_suite_entry name filter count)
  # A suite's limit grows with its cases, up to half an hour (or the cases' own limit).
  math(EXPR _timeout "${ARG_TIMEOUT} * ${count}")
  if(_timeout GREATER 1800)
    set(_timeout 1800)
  endif()
  if(_timeout LESS ARG_TIMEOUT)
    set(_timeout ${ARG_TIMEOUT})
  endif()
  string(APPEND script "add_test([==[${name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
  if(${count} EQUAL 1)
    # A single case that skips itself is reported as skipped; in a suite's entry the
    # other cases decide (a skipped case there is shown in its output).
    set(_skip " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  else()
    set(_skip "")
  endif()
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${ARG_WORKING_DIRECTORY}]==]${_skip}${properties} TIMEOUT ${_timeout})\n")
endmacro()

cmake_policy(POP)
