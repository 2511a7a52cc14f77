#pragma once
// Reading members of cloud replies and local records the way the claim checks need
// them. Internal.

#include <cstdint>
#include <optional>
#include <string_view>

#include "vorlix/json/json.h"

namespace vorlix::account_claim::detail {

// The member when it is a text.
inline std::optional<std::string_view> text_of(const json::Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// The value when it is an integer of at least 0 (3.0 is not an integer).
inline std::optional<std::uint64_t> nonneg(const json::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

inline std::optional<std::uint64_t> nonneg(const json::Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return nonneg(*it);
}

// The value when it is an integer in the signed 64-bit range.
inline std::optional<std::int64_t> signed_of(const json::Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace vorlix::account_claim::detail
