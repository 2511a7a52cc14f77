#pragma once
// Reading a record out of a parsed JSON value, field by field, with the texts a
// derived deserializer gives: "missing field `accessToken`",
// "invalid type: string \"x\", expected u32", "invalid value: integer `-1`, expected u32",
// "invalid length 1, expected struct ControlReq with 7 elements".
//
// A record may come as an object keyed by field name (unknown keys ignored) or, where
// the caller allows it, as an array holding the fields in declaration order.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::json {

class Fields {
 public:
  struct Shape {
    std::string_view struct_name;              // "Session" → "struct Session" in texts
    std::span<const std::string_view> names;   // declaration order
    bool accept_array = false;                 // array form allowed
    std::size_t min_array_len = 0;             // 0: every field needed in array form
  };

  // Fails with "invalid type: <unexpected>, expected struct <Name>" for a value
  // that is neither an object nor (when allowed) an array; an array that is too
  // short gives "invalid length N, expected struct <Name> with K elements", one that
  // is too long "invalid length N, expected fewer elements in array".
  static Result<Fields> of(const Json& value, Shape shape);

  // Presence: absent key, or index past the end of a shorter array.
  bool has(std::string_view name) const;
  // The raw value, or nullptr when absent.
  const Json* get(std::string_view name) const;

  // Required fields: a missing key gives "missing field `name`".
  Result<std::string> string(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  Result<std::uint32_t> u32(std::string_view name) const;
  Result<std::uint64_t> u64(std::string_view name) const;
  Result<std::int64_t> i64(std::string_view name) const;
  Result<double> f64(std::string_view name) const;
  Result<std::vector<std::string>> strings(std::string_view name) const;

  // Optional fields: an absent key or a null give nullopt.
  Result<std::optional<std::string>> opt_string(std::string_view name) const;
  Result<std::optional<bool>> opt_boolean(std::string_view name) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view name) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view name) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view name) const;
  Result<std::optional<double>> opt_f64(std::string_view name) const;
  Result<std::optional<std::vector<std::string>>> opt_strings(std::string_view name) const;

 private:
  Fields(const Json* value, Shape shape) : value_(value), shape_(shape) {}
  const Json* value_;
  Shape shape_;
};

// The texts themselves: "invalid type: <what it is>, expected <expected>" and
// "invalid length <length>, expected <expected>".
std::unexpected<Error> invalid_type(const Json& value, std::string_view expected);
std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected);

// Element readers usable on any value, with the same texts (no field name involved).
Result<std::string> as_string(const Json& value);
Result<bool> as_boolean(const Json& value);
Result<std::uint16_t> as_u16(const Json& value);
Result<std::uint32_t> as_u32(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);
Result<std::int64_t> as_i64(const Json& value);
Result<double> as_f64(const Json& value);
Result<std::vector<std::string>> as_strings(const Json& value);

}  // namespace vorlix::json
