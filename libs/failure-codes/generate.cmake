# Writes the C++ header of the failure codes from the shared table.
#   cmake -DTABLE=<failure-codes.json> -DOUT=<header> -P generate.cmake
# The table holds two sections, "launch" and "door", each an object of rows
# CODE: {"message", "retryable"} (the door's rows also "shown"). Codes are UPPER_SNAKE
# words; each code appears once.
cmake_minimum_required(VERSION 3.25)
file(READ ${TABLE} table)
set(enumerators "")
set(names "")
set(retryables "")
set(all "")
set(seen_codes "")
foreach(section launch door)
  string(JSON rows GET "${table}" ${section})
  string(JSON count LENGTH "${rows}")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON code MEMBER "${rows}" ${i})
    if(NOT code MATCHES "^[A-Z][A-Z0-9_]*$")
      message(FATAL_ERROR "failure code '${code}' is not an UPPER_SNAKE word")
    endif()
    if(code IN_LIST seen_codes)
      message(FATAL_ERROR "failure code ${code} appears twice")
    endif()
    list(APPEND seen_codes ${code})
    string(JSON retryable GET "${rows}" ${code} retryable)
    string(TOLOWER ${code} name)
    string(APPEND enumerators "  ${name},\n")
    string(APPEND all "    FailureCode::${name},\n")
    string(APPEND names "    case FailureCode::${name}: return \"${code}\";\n")
    if(retryable)
      string(APPEND retryables "    case FailureCode::${name}: return true;\n")
    else()
      string(APPEND retryables "    case FailureCode::${name}: return false;\n")
    endif()
    if(section STREQUAL "launch")
      string(APPEND launch_codes "    case FailureCode::${name}: return true;\n")
    else()
      string(APPEND launch_codes "    case FailureCode::${name}: return false;\n")
    endif()
  endforeach()
endforeach()

set(text "#pragma once
// Written by the build from apps/desktop/frontend/src/native/failure-codes.json; edit
// the table, not this file.

#include <optional>
#include <string_view>

namespace vorlix::failure_codes {

// Why a call across the door between the native core and its pages (or the command
// line) failed: the launch's codes, then the door's own.
enum class FailureCode : unsigned char {
${enumerators}};

inline constexpr FailureCode kAllFailureCodes[] = {
${all}};

// The code as the table and the wire write it: \"LOCK_BUSY\".
constexpr std::string_view failure_code_name(FailureCode code) {
  switch (code) {
${names}  }
  return {};
}

// The code of a name the table holds; none for any other text.
constexpr std::optional<FailureCode> failure_code_from_name(std::string_view name) {
  for (FailureCode code : kAllFailureCodes) {
    if (failure_code_name(code) == name) return code;
  }
  return std::nullopt;
}

// Whether trying again later can help.
constexpr bool failure_code_retryable(FailureCode code) {
  switch (code) {
${retryables}  }
  return false;
}

// Whether the code is one of a launch's own (the table's \"launch\" section).
constexpr bool is_launch_failure_code(FailureCode code) {
  switch (code) {
${launch_codes}  }
  return false;
}

}  // namespace vorlix::failure_codes
")
file(CONFIGURE OUTPUT ${OUT} CONTENT "${text}" @ONLY)
