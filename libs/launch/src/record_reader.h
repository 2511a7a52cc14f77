#pragma once
// Reading a record from a parsed JSON value the way a derived deserializer reads it
// from a JSON tree: an object's members are met in the byte order of their keys (so
// the first bad one in that order is the one reported), unknown keys are skipped, and
// required fields are checked only after every present one was read; an array gives
// the fields by position, where a field with a default may be left off the end.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/fields.h"
#include "vorlix/json/json.h"

namespace vorlix::launch::detail {

using json::Json;

inline std::unexpected<Error> invalid_type(const Json& value, std::string_view expected) {
  return fail("invalid type: " + json::describe_unexpected(value) + ", expected " + std::string(expected));
}

inline std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// An integer of either JSON sign within 0..65535; an integer outside is the wrong
// value, anything else the wrong type. Never cut down to its low bits.
inline Result<std::uint16_t> as_u16(const Json& value) {
  if (!value.is_number_integer()) return invalid_type(value, "u16");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint16_t>::max();
  const bool fits = value.is_number_unsigned() ? value.get<std::uint64_t>() <= kMax
                                               : value.get<std::int64_t>() >= 0 &&
                                                     static_cast<std::uint64_t>(value.get<std::int64_t>()) <= kMax;
  if (!fits) return fail("invalid value: " + json::describe_unexpected(value) + ", expected u16");
  return static_cast<std::uint16_t>(value.get<std::uint64_t>());
}

// An object with its members in byte order of their keys (one level); any other value
// as it is. Nested readers that visit members in written order then see them in the
// order this reader does.
inline Json in_key_order(const Json& value) {
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const Json*>> members;
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) members.emplace_back(key, &member);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (const auto& [key, member] : members) out[key] = *member;
  return out;
}

template <class Record>
struct FieldSpec {
  std::string_view name;
  Status (*read)(Record&, const Json&);
  bool required = false;         // object form: must be present
  bool needed_in_array = false;  // array form: must be given, null if it has no value
};

template <class Record, std::size_t N>
Result<Record> read_record(const Json& value, std::string_view struct_name,
                           const std::array<FieldSpec<Record>, N>& specs) {
  Record record{};
  if (value.is_object()) {
    std::vector<std::pair<const std::string*, const Json*>> members;
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) members.emplace_back(&key, &member);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    std::array<bool, N> seen{};
    for (const auto& [key, member] : members) {
      for (std::size_t i = 0; i < N; ++i) {
        if (specs[i].name != *key) continue;
        if (auto read = specs[i].read(record, *member); !read) return std::unexpected(std::move(read.error()));
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (specs[i].required && !seen[i]) return fail("missing field `" + std::string(specs[i].name) + "`");
    }
    return record;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < length) {
        if (auto read = specs[i].read(record, value[i]); !read) return std::unexpected(std::move(read.error()));
      } else if (specs[i].needed_in_array) {
        return invalid_length(i, "struct " + std::string(struct_name) + " with " + std::to_string(N) + " elements");
      }
    }
    if (length > N) return invalid_length(length, "fewer elements in array");
    return record;
  }
  return invalid_type(value, "struct " + std::string(struct_name));
}

// Element readers by target type.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v) { return json::as_string(v); }
};
template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v) { return json::as_boolean(v); }
};
template <>
struct Reader<std::uint16_t> {
  static Result<std::uint16_t> read(const Json& v) { return as_u16(v); }
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(const Json& v) { return json::as_u64(v); }
};
template <>
struct Reader<Json> {
  static Result<Json> read(const Json& v) { return v; }
};
template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = Reader<T>::read(element);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }
};
// Optional fields: null is none.
template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto item = Reader<T>::read(v);
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<T>(std::move(*item));
  }
};

template <auto Member, class Record>
Status read_member(Record& record, const Json& value) {
  using Field = std::remove_cvref_t<decltype(record.*Member)>;
  auto read = Reader<Field>::read(value);
  if (!read) return std::unexpected(std::move(read.error()));
  record.*Member = std::move(*read);
  return {};
}

}  // namespace vorlix::launch::detail
