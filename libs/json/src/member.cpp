/*
 * Looks up single members of a JSON record for callers that need no error text: a missing key, a
 * wrong type or an unusable number gives an empty result. The lookups all go through member, which
 * also copes with a record that is not an object, and then check the value's kind before
 * converting it.
 */
#include "vorlix/json/member.h"

#include <limits>

#include "vorlix/text/process_number.h"

namespace vorlix::json {

// The pointer refers into record and is valid only while record lives and is not changed.
const Json* member(const Json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The reference is either into record or to the shared null, so a caller can test the kind without
// a pointer check.
const Json& member_or_null(const Json& record, std::string_view key) {
  static const Json kNull;  // never written: read by every caller at once
  const Json* value = member(record, key);
  return value == nullptr ? kNull : *value;
}

// The number 1, the string "true" and null all count as false.
bool true_member(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<std::int64_t> i64_member(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // is_number_integer() covers both stored kinds, so unsigned values are split off and checked
  // before the cast; 9223372036854775808 gives nullopt.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

std::optional<std::uint64_t> u64_member(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto i = value->get<std::int64_t>();
  // Without this test -1 would become 18446744073709551615.
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

std::optional<std::uint16_t> port_member(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Each stored kind has its own helper, so a huge unsigned value is not first turned into a
  // negative one.
  if (value->is_number_unsigned()) return text::port_from_unsigned(value->get<std::uint64_t>());
  return text::port_from(value->get<std::int64_t>());
}

std::optional<std::uint32_t> pid_member(const Json& record, std::string_view key) {
  const Json* value = member(record, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return text::pid_from_unsigned(value->get<std::uint64_t>());
  return text::pid_from(value->get<std::int64_t>());
}

}  // namespace vorlix::json
