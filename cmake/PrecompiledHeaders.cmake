# Precompiled headers: the standard library, nlohmann-json and the core of Asio's
# coroutine support, which most translation units include (and GoogleTest, which every
# test includes), parsed once per build instead of once per unit.
#
# GCC takes a precompiled header only when the unit is compiled with the same options
# and the same command-line definitions as the header was, so there is one donor per way
# code is compiled here: product code with the build's own flags, test code
# (vorlix_test_code: unoptimised, no debug tables, GoogleTest's definitions) and, in a
# build checked by the address sanitizer, test support (vorlix_test_support_code). Every other
# target reuses one of them; `vorlix_precompile_headers()`, called once every target
# exists, hands them out: to all test code, and to product code that uses nlohmann-json
# or Boost at all. A unit that does not match its donor fails the build (-Winvalid-pch
# under -Werror) rather than quietly parsing everything again.
#
# Beast, OpenSSL, GTK and fmt stay out: few units include them, and every unit pays for
# loading a larger header.

option(VORLIX_PCH "Build with precompiled headers" ON)

# GTK's and GLib's compile flags bring -pthread, which defines _REENTRANT; every unit
# gets it, so that theirs and the donors' definitions are the same (with today's C
# library the definition changes nothing else).
add_compile_options(-pthread)

set(VORLIX_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

if(VORLIX_PCH)
  add_library(vorlix_pch_product OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_donor.cpp)
  target_link_libraries(vorlix_pch_product PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(vorlix_pch_product PRIVATE ${VORLIX_PCH_HEADERS})

  if(VORLIX_BUILD_TESTS)
    add_library(vorlix_pch_test OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_donor.cpp)
    target_compile_options(vorlix_pch_test PRIVATE ${VORLIX_TEST_CODE_OPTIONS})
    target_link_libraries(vorlix_pch_test PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest)
    target_precompile_headers(vorlix_pch_test PRIVATE ${VORLIX_PCH_HEADERS} <gtest/gtest.h>)
    # Test support is compiled with fewer sanitizers than other test code
    # (vorlix_test_support_code): a third donor, when that makes its options differ.
    if(NOT VORLIX_TEST_SUPPORT_OPTIONS STREQUAL VORLIX_TEST_CODE_OPTIONS)
      add_library(vorlix_pch_test_support OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch_donor.cpp)
      target_compile_options(vorlix_pch_test_support PRIVATE ${VORLIX_TEST_SUPPORT_OPTIONS})
      target_link_libraries(vorlix_pch_test_support PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest)
      target_precompile_headers(vorlix_pch_test_support PRIVATE ${VORLIX_PCH_HEADERS} <gtest/gtest.h>)
    endif()
  endif()
endif()

# Whether `target` links, directly or through its dependencies, one of the libraries
# whose headers make up most of the precompiled header. A unit that includes none of
# them (byte-level text rules, file locks) would only pay for loading it.
function(_vorlix_pch_worth target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    if(current MATCHES "^(nlohmann_json::nlohmann_json|nlohmann_json|Boost::headers|Boost::boost)$")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      # $<LINK_ONLY:x> and other wrappers: the name inside.
      string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" link "${link}")
      if(TARGET ${link})
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# vorlix_precompile_headers(): gives every C++ target of the project its donor's header.
function(vorlix_precompile_headers)
  if(NOT VORLIX_PCH)
    return()
  endif()
  _vorlix_compiled_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    if(NOT sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
      continue()
    endif()
    get_target_property(test_code ${target} VORLIX_TEST_CODE)
    if(test_code)
      if(NOT TARGET vorlix_pch_test)
        continue()
      endif()
      # Test code that does not use GoogleTest itself still needs its definitions to
      # match the header.
      # (Debian's GoogleTest states them as compile options.)
      target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
      target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
      get_target_property(test_support ${target} VORLIX_TEST_SUPPORT)
      if(test_support AND TARGET vorlix_pch_test_support)
        target_precompile_headers(${target} REUSE_FROM vorlix_pch_test_support)
      else()
        target_precompile_headers(${target} REUSE_FROM vorlix_pch_test)
      endif()
    else()
      _vorlix_pch_worth(${target} worth)
      if(worth)
        target_precompile_headers(${target} REUSE_FROM vorlix_pch_product)
      endif()
    endif()
  endforeach()
endfunction()
