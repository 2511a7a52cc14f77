#pragma once
// JSON values, a strict reader and the writers the stored files and wire formats use.
//
// Values keep object keys in insertion order, so a writer that builds an object key
// by key gets exactly that order on output. Numbers keep their written kind:
// integers that fit are unsigned or signed integers, everything else (fractions,
// exponents, integers too large for 64 bits) is a floating-point number.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorlix/error/error.h"

namespace vorlix::json {

using Json = nlohmann::ordered_json;

enum class Duplicates {
  reject,     // a key given twice in one object fails: "duplicate field `k`"
  last_wins,  // the later value replaces the earlier one
};

enum class LoneSurrogates {
  reject,   // "\ud800" without its pair fails: "lone leading surrogate in hex escape"
  replace,  // each unpaired surrogate escape reads as U+FFFD, as browsers read them
};

struct ParseOptions {
  Duplicates duplicates = Duplicates::reject;
  LoneSurrogates lone_surrogates = LoneSurrogates::reject;
  // Arrays and objects nested this deep pass; one more fails "recursion limit exceeded".
  int max_depth = 127;
};

// Reads exactly one JSON value; whitespace may follow it, nothing else. The default
// options are strict; the lenient ones are for peers whose own readers accept more.
// Error texts follow the usual reader wording with the position appended,
// e.g. "expected value at line 1 column 1", "EOF while parsing an object at line 3 column 0",
// "trailing characters at line 1 column 5", "duplicate field `version` at line 4 column 12".
Result<Json> parse(std::string_view text, ParseOptions options = {});

// Pretty form: two spaces per level, `"key": value`, empty containers as [] and {},
// no newline at the end. Invalid UTF-8 in strings is replaced, never thrown.
std::string dump_pretty(const Json& value);

// Compact form in the value's own key order.
std::string dump_compact(const Json& value);

// Compact form with the keys of every object sorted byte-wise (canonical form).
std::string dump_sorted(const Json& value);

// How a reader names a value it did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_unexpected(const Json& value);

}  // namespace vorlix::json
