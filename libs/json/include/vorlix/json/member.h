#pragma once
// One field of a record read where its absence is an answer, not an error: a record of
// another type (not an object) and a missing key both read as "no field".
//
//   const Json* cookies = json::member(reply, "cookies");
//   auto url = json::text_member(target, "url").value_or("");
//   const Json& origin = json::member_or_null(json::member_or_null(reply, "frame"), "url");

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/json/json.h"

namespace vorlix::json {

// The value of field `key`; nullptr when `record` is not an object or holds no such key.
const Json* member(const Json& record, std::string_view key);

// The field's text; nothing when it is absent or not a string.
std::optional<std::string> text_member(const Json& record, std::string_view key);

// The field's value, or a null value when it is absent (so readers can go on down a
// nested record without a check at each level).
const Json& member_or_null(const Json& record, std::string_view key);

// True only when the field holds JSON `true`; absent, null, another kind or a record that
// is not an object read false.
bool true_member(const Json& record, std::string_view key);

// The field as a JSON integer within the type's range; nothing when it is absent, not an
// integer (1.5 and 3.0 are fractions) or out of range (never its low bits).
std::optional<std::int64_t> i64_member(const Json& record, std::string_view key);
std::optional<std::uint64_t> u64_member(const Json& record, std::string_view key);

// A port (1..65535) or a process id (1..2^32 - 1) held as a JSON integer; nothing when
// the field is absent, no integer, or out of that range (never its low bits).
std::optional<std::uint16_t> port_member(const Json& record, std::string_view key);
std::optional<std::uint32_t> pid_member(const Json& record, std::string_view key);

}  // namespace vorlix::json
