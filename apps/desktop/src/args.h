#pragma once
// Reading a command's arguments from the page's JSON object, one key at a time in
// the command's declared order. The first missing or ill-typed key refuses the call
// with the shell's invalid-argument message naming the key, the command and why.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::desktop {

enum class ArgType {
  text,
  opt_text,
  boolean,
  number,  // any JSON number, held as a double
  u16,
  u32,
  opt_u32,
  u64,
  i64,
  texts,    // array of strings
  bytes,    // array of integers 0..255
  opt_any,  // any JSON value; null means absent
  record,   // an object (or an array of the record's values), read by its own reader
  opt_record,
};

// Checks a record argument and gives back its value in object form; its error text
// is the reader's reason.
using RecordReader = std::function<Result<json::Json>(const json::Json&)>;

struct ArgSpec {
  std::string_view key;
  ArgType type;
  RecordReader reader = {};  // record types only
};

// The arguments of one call after they were read: every declared key holds a value
// of its declared kind, or is absent (only optional kinds).
class Args {
 public:
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;
  std::uint64_t unsigned_int(std::string_view key) const;  // u16, u32, u64
  std::optional<std::uint64_t> opt_unsigned(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  std::vector<std::uint8_t> bytes(std::string_view key) const;
  // opt_any, record, opt_record: the value (nullptr when absent).
  const json::Json* value(std::string_view key) const;

 private:
  friend Result<Args> read_args(std::string_view, const json::Json&, bool, std::span<const ArgSpec>);
  json::Json values_ = json::Json::object();
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// Reads every declared key in order. A payload that is not an object reads as an
// object without keys; a binary payload refuses every keyed argument.
Result<Args> read_args(std::string_view command, const json::Json& payload, bool binary_payload,
                       std::span<const ArgSpec> specs);

}  // namespace vorlix::desktop
