# vorlix_library(<name> SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# Declares libs/<name> as target vorlix_<name> with its public include/ directory: a
# static library, or a shared one under VORLIX_SHARED_LIBS.
function(vorlix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target vorlix_${name})
  if(ARG_SOURCES)
    add_library(${target} ${VORLIX_LIBRARY_TYPE} ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vorlix_test_code(<target>)
# Test code is built without optimisation or debug tables: it waits on peers rather
# than computing, and a clean build on a two-core machine spends most of its time here.
# In a build checked for undefined behaviour, test code is checked by the other
# sanitizers only: the undefined-behaviour checks doubled the compile time of the
# heaviest test units (the fakes' Beast servers), and the product's code keeps them.
set(VORLIX_TEST_CODE_OPTIONS -O0 -g0)
if(VORLIX_SANITIZE MATCHES "undefined")
  list(APPEND VORLIX_TEST_CODE_OPTIONS -fno-sanitize=undefined)
endif()
function(vorlix_test_code target)
  target_compile_options(${target} PRIVATE ${VORLIX_TEST_CODE_OPTIONS})
  # Marks the target for the test code's precompiled header (cmake/PrecompiledHeaders.cmake).
  set_property(TARGET ${target} PROPERTY VORLIX_TEST_CODE TRUE)
  # Every test program keeps its temporary files in a directory of its own
  # (libs/testsupport/src/temp_directory_environment.cpp).
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_libraries(${target} PRIVATE vorlix_testsupport_temp_directory)
  endif()
endfunction()

# vorlix_test_support_code(<target>)
# The tests' fakes and peer starters (libs/testsupport): test code that the address
# sanitizer does not instrument either. Its Beast servers were the build's most costly
# units; the tests and the product's code linked with it stay instrumented, and memory it
# allocates and frees is still watched by the sanitizer's allocator. Nothing here depends
# on the instrumentation being there: no header changes its layout under it, and the
# standard library's container annotations stay off (_GLIBCXX_SANITIZE_VECTOR is not set).
set(VORLIX_TEST_SUPPORT_OPTIONS ${VORLIX_TEST_CODE_OPTIONS})
if(VORLIX_SANITIZE MATCHES "address")
  list(APPEND VORLIX_TEST_SUPPORT_OPTIONS -fno-sanitize=address)
endif()
function(vorlix_test_support_code target)
  target_compile_options(${target} PRIVATE ${VORLIX_TEST_SUPPORT_OPTIONS})
  # Its own precompiled header's donor when its options differ from other test code's
  # (cmake/PrecompiledHeaders.cmake).
  set_property(TARGET ${target} PROPERTY VORLIX_TEST_CODE TRUE)
  set_property(TARGET ${target} PROPERTY VORLIX_TEST_SUPPORT TRUE)
endfunction()

# vorlix_test(<name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK name]
#             [COST n] [LONG_CASES Suite.Case ...])
# One GoogleTest executable; each test suite becomes one CTest entry running its cases in
# one process (cmake/SuiteTests.cmake), cases with properties of their own one entry each.
# Tests of executables naming the same RESOURCE_LOCK never run at the same time, on the
# whole machine: ctest keeps them apart within its run, and a lock file of that name
# (taken by the program, libs/testsupport/src/machine_lock_environment.cpp) keeps them
# apart from another checkout's test run. TIMEOUT is per case (a suite's entry gets it
# once per case). LONG_CASES names cases that take minutes in the checked build: ctest
# starts them first (COST), so that none of them is left running alone at the end. COST
# gives every entry of the program that priority: for a program whose cases a lock runs
# one after another, a chain that would otherwise be the last to end.
function(vorlix_test name)
  if(NOT VORLIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK;COST" "SOURCES;DEPS;LABELS;LONG_CASES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vorlix_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props "")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK} ENVIRONMENT VORLIX_TEST_MACHINE_LOCK=${ARG_RESOURCE_LOCK})
    target_link_libraries(${name} PRIVATE vorlix_testsupport_machine_lock)
    set_property(TARGET ${name} PROPERTY VORLIX_TEST_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # The program's list of entries is written right after it links, beside the other
  # steps of the build (a serial ctest start spent ~20 s listing a hundred checked
  # programs one by one), and again at ctest's start only when the program, its
  # arguments or the listing rules have changed since.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_list.cmake")
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  set(arguments "")
  foreach(item IN LISTS props)
    string(APPEND arguments " [==[${item}]==]")
  endforeach()
  file(GENERATE OUTPUT "${list_file}" CONTENT
"include([==[${PROJECT_SOURCE_DIR}/cmake/SuiteTests.cmake]==])
vorlix_write_suite_tests(PROGRAM ${name} EXECUTABLE [==[$<TARGET_FILE:${name}>]==]
  WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==] OUTPUT [==[${tests_file}]==] TIMEOUT ${ARG_TIMEOUT}
  SEPARATE [==[$<TARGET_PROPERTY:${name},VORLIX_SEPARATE_CASES>]==]
  PROPERTIES${arguments})
")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS [==[$<TARGET_FILE:${name}>]==])
  if(NOT EXISTS [==[${tests_file}]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[$<TARGET_FILE:${name}>]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${list_file}]==] OR
     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${PROJECT_SOURCE_DIR}/cmake/SuiteTests.cmake]==])
    include([==[${list_file}]==])
  endif()
  include([==[${tests_file}]==])
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  # Listing runs no case: the leak check at its exit has nothing of a test to judge.
  add_custom_command(TARGET ${name} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 ${CMAKE_COMMAND} -P "${list_file}"
                     VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  if(ARG_LONG_CASES)
    vorlix_test_case_properties(${name} CASES ${ARG_LONG_CASES} PROPERTIES COST 100)
  endif()
endfunction()

# vorlix_test_paths(<target> <NAME> <path> [<NAME> <path>]...)
# Paths a test program finds its peers and fixtures by (programs of this build, files of
# the checkout), each as a `const char NAME[]` that the generated header "test_paths.h"
# declares. They are defined in one small generated unit of the program rather than as
# definitions on the command line of every unit: the paths differ between two checkouts
# of the same sources, and the compiler cache (which makes the paths of the command line
# relative to the checkout, but not a definition's value) could then share none of the
# program's units between them. A <path> may be a generator expression
# ($<TARGET_FILE:...>).
function(vorlix_test_paths target)
  if(NOT TARGET ${target})
    return()
  endif()
  set(pairs ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/test_paths/${target})
  set(header "// Generated by cmake/VorlixLibrary.cmake for ${target}.\n#pragma once\n\n")
  set(source "// Generated by cmake/VorlixLibrary.cmake for ${target}.\n#include \"test_paths.h\"\n\n")
  while(pairs)
    list(POP_FRONT pairs name value)
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND header "extern const char ${name}[];\n")
    string(APPEND source "const char ${name}[] = \"${value}\";\n")
  endwhile()
  # file(GENERATE) leaves an unchanged file untouched: nothing is compiled again.
  file(GENERATE OUTPUT ${dir}/test_paths.h CONTENT "${header}")
  file(GENERATE OUTPUT ${dir}/test_paths.cpp CONTENT "${source}")
  # The unit holds a few strings: it needs no precompiled header, and stays out of the
  # unity batches.
  set_source_files_properties(${dir}/test_paths.cpp TARGET_DIRECTORY ${target}
    PROPERTIES GENERATED TRUE SKIP_PRECOMPILE_HEADERS ON VORLIX_NO_UNITY TRUE)
  target_sources(${target} PRIVATE ${dir}/test_paths.cpp)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# vorlix_test_runs(<program> <target>...)
# Programs a test program starts while it runs (the app, a peer of its cases): they are
# built before the test program is linked. Its units compile meanwhile: add_dependencies
# would hold every unit back until those programs are linked, and the app links late in
# a clean build, so its test programs' units were the build's last minute, compiled by
# one or two jobs while the others stood idle.
function(vorlix_test_runs target)
  if(NOT TARGET ${target})
    return()
  endif()
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# vorlix_test_case_properties(<program> CASES <Suite.Case>... PROPERTIES <name> <value>...)
# Properties of some cases of a vorlix_test program, over the program's own (a longer
# TIMEOUT and a COST for a case that holds far more work than its neighbours). The list
# of cases is read when ctest starts, so the properties are set by a file ctest reads
# after that list; a case that is not in it is passed over.
function(vorlix_test_case_properties program)
  if(NOT TARGET ${program})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "CASES;PROPERTIES" ${ARGN})
  # These cases keep an entry each (their properties are theirs, not their suite's).
  set_property(TARGET ${program} APPEND PROPERTY VORLIX_SEPARATE_CASES ${ARG_CASES})
  set(properties "")
  foreach(item IN LISTS ARG_PROPERTIES)
    string(APPEND properties " [==[${item}]==]")
  endforeach()
  set(text "")
  foreach(case IN LISTS ARG_CASES)
    string(APPEND text "set_tests_properties([==[${case}]==] PROPERTIES${properties})\n")
  endforeach()
  _vorlix_entry_properties(${program} "${text}")
endfunction()

# vorlix_test_entry_locks(<program> ENTRIES <entry>... LOCKS <name>...)
# Entries of a program (a suite's, <program>.<Suite>, or a case's own) that hold machine
# resources beyond the program's RESOURCE_LOCK: each holds the program's lock, if any, and
# these, within the run and on the machine (the program takes them in one order).
function(vorlix_test_entry_locks program)
  if(NOT TARGET ${program})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "ENTRIES;LOCKS" ${ARGN})
  get_property(own TARGET ${program} PROPERTY VORLIX_TEST_LOCK)
  set(locks ${own} ${ARG_LOCKS})
  list(REMOVE_DUPLICATES locks)
  list(JOIN locks "," machine)
  target_link_libraries(${program} PRIVATE vorlix_testsupport_machine_lock)
  set(text "")
  foreach(entry IN LISTS ARG_ENTRIES)
    string(APPEND text "set_tests_properties([==[${entry}]==] PROPERTIES RESOURCE_LOCK [==[${locks}]==] "
                       "ENVIRONMENT [==[VORLIX_TEST_MACHINE_LOCK=${machine}]==])\n")
  endforeach()
  _vorlix_entry_properties(${program} "${text}")
endfunction()

# Adds set_tests_properties calls for entries of a program to the file ctest reads after
# the program's own entries: one file per program, written afresh by its first call of a
# configure run.
function(_vorlix_entry_properties program text)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${program}_case_properties.cmake")
  get_property(started GLOBAL PROPERTY VORLIX_CASE_PROPERTIES_${program})
  if(started)
    file(APPEND ${file} "${text}")
  else()
    file(WRITE ${file} "${text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
    set_property(GLOBAL PROPERTY VORLIX_CASE_PROPERTIES_${program} TRUE)
  endif()
endfunction()

# vorlix_shared_browser_suite(<program> SHARDS n TIMEOUT s [RESOURCE_LOCK name])
# A GoogleTest program whose cases share one browser started by the suite's set-up, run
# as n CTest entries <program>_1ofN ... <program>_NofN: the same program under
# GoogleTest's sharding, so every case runs in exactly one entry and no entry holds the
# whole suite's work (on a loaded machine that would outgrow any time limit). Each
# entry starts its own browser.
function(vorlix_shared_browser_suite program)
  cmake_parse_arguments(ARG "" "SHARDS;TIMEOUT;RESOURCE_LOCK" "" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  foreach(index RANGE 1 ${ARG_SHARDS})
    if(ARG_SHARDS EQUAL 1)
      set(entry ${program})
    else()
      set(entry ${program}_${index}of${ARG_SHARDS})
    endif()
    math(EXPR shard "${index} - 1")
    add_test(NAME ${entry} COMMAND ${program})
    # Among the longest entries: started first, so that none is left running alone at the end.
    set_tests_properties(${entry} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST 100
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
    if(ARG_RESOURCE_LOCK)
      set_tests_properties(${entry} PROPERTIES RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
    endif()
  endforeach()
endfunction()

# vorlix_link_shared_as_static(): with VORLIX_SHARED_LIBS, a program that uses a shared
# library is linked with that library's own dependencies too, as it would be with the
# static library (where they come along as link-only dependencies). Both layouts then
# link the same programs from the same declarations. Called once every target exists.
function(vorlix_link_shared_as_static)
  if(NOT VORLIX_SHARED_LIBS)
    return()
  endif()
  _vorlix_project_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "SHARED_LIBRARY")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      # A static library of the project is inside the shared one already: a second copy
      # in the program would define its globals twice.
      if(TARGET ${link})
        get_target_property(link_type ${link} TYPE)
        get_target_property(imported ${link} IMPORTED)
        if(link_type STREQUAL "STATIC_LIBRARY" AND NOT imported)
          continue()
        endif()
      endif()
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES "$<LINK_ONLY:${link}>")
    endforeach()
  endforeach()
endfunction()

# Every target of the project that compiles sources of its own: programs and libraries,
# the precompiled headers' donors left out.
function(_vorlix_compiled_targets out)
  _vorlix_project_targets(${PROJECT_SOURCE_DIR} targets)
  set(compiled "")
  foreach(target IN LISTS targets)
    if(target MATCHES "^vorlix_pch_")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
      list(APPEND compiled ${target})
    endif()
  endforeach()
  set(${out} ${compiled} PARENT_SCOPE)
endfunction()

# Every target declared in `dir` and below.
function(_vorlix_project_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _vorlix_project_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
