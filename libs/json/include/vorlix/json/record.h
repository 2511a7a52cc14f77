#pragma once
// Reading a record into its struct the way a derived deserializer does, with its texts.
// A record comes as an object keyed by field name or as an array of its fields in
// declaration order:
// - object: the members are met in the order the caller names (as written in the text,
//   or in the byte order of their keys, as a reader of an already parsed, key-sorted
//   tree meets them); the first bad one met is the one reported; unknown keys are
//   skipped; then the first required field not given, in declaration order, gives
//   "missing field `name`";
// - array: the fields by position; a position past the end whose field is needed gives
//   "invalid length <position>, expected struct <Name> with <N> elements", a field with
//   a default may be left off the end; more elements than fields give "invalid length
//   <count>, expected fewer elements in array" once every field was read;
// - anything else: "invalid type: <what it is>, expected struct <Name>".
// Absent and null differ only where a field's reader says so (an optional field takes
// null as unset); number kinds are the element readers' (fields.h).
//
//   constexpr std::array<json::FieldSpec<Proxy>, 2> kFields = {{
//       {"host", json::read_member<&Proxy::host, Proxy>, true},
//       {"port", json::read_member<&Proxy::port, Proxy>, true},
//   }};
//   auto proxy = json::read_record(value, "ProxyConfig", kFields);

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorlix/error/error.h"
#include "vorlix/json/fields.h"
#include "vorlix/json/json.h"

namespace vorlix::json {

enum class MemberOrder {
  written,  // as the members stand in the text
  by_key,   // in the byte order of their keys
};

template <class Record>
struct FieldSpec {
  std::string_view name;
  Status (*read)(Record&, const Json&);
  bool required = false;        // object form: must be present
  bool needed_in_array = true;  // array form: must be given (null where it has no value)
};

// An object with its members in the byte order of their keys (one level); any other
// value as it is. A nested reader that meets members as written then meets them in that
// order too.
Json in_key_order(const Json& value);

namespace record_detail {
std::unexpected<Error> missing_field(std::string_view name);
// The members of an object in the order given.
std::vector<std::pair<std::string_view, const Json*>> members_of(const Json& object, MemberOrder order);
}  // namespace record_detail

template <class Record, std::size_t N>
Result<Record> read_record(const Json& value, std::string_view struct_name,
                           const std::array<FieldSpec<Record>, N>& specs,
                           MemberOrder order = MemberOrder::written) {
  Record record{};
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, member] : record_detail::members_of(value, order)) {
      for (std::size_t i = 0; i < N; ++i) {
        if (specs[i].name != key) continue;
        if (auto read = specs[i].read(record, *member); !read) return std::unexpected(std::move(read.error()));
        seen[i] = true;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (specs[i].required && !seen[i]) return record_detail::missing_field(specs[i].name);
    }
    return record;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < length) {
        if (auto read = specs[i].read(record, value[i]); !read) return std::unexpected(std::move(read.error()));
      } else if (specs[i].needed_in_array) {
        return invalid_length(
            i, "struct " + std::string(struct_name) + " with " + std::to_string(N) + " elements");
      }
    }
    if (length > N) return invalid_length(length, "fewer elements in array");
    return record;
  }
  return invalid_type(value, "struct " + std::string(struct_name));
}

// Element readers by target type; a record type nested in another gets its own
// specialisation.
template <class T>
struct Reader;

template <>
struct Reader<std::string> {
  static Result<std::string> read(const Json& v) { return as_string(v); }
};
template <>
struct Reader<bool> {
  static Result<bool> read(const Json& v) { return as_boolean(v); }
};
template <>
struct Reader<std::uint16_t> {
  static Result<std::uint16_t> read(const Json& v) { return as_u16(v); }
};
template <>
struct Reader<std::uint32_t> {
  static Result<std::uint32_t> read(const Json& v) { return as_u32(v); }
};
template <>
struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(const Json& v) { return as_u64(v); }
};
template <>
struct Reader<std::int64_t> {
  static Result<std::int64_t> read(const Json& v) { return as_i64(v); }
};
template <>
struct Reader<double> {
  static Result<double> read(const Json& v) { return as_f64(v); }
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
// Optional fields: null is unset.
template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>();
    auto item = Reader<T>::read(v);
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<T>(std::move(*item));
  }
};

// Reads one field into the record's member by the member's type.
template <auto Member, class Record>
Status read_member(Record& record, const Json& value) {
  using Field = std::remove_cvref_t<decltype(record.*Member)>;
  auto read = Reader<Field>::read(value);
  if (!read) return std::unexpected(std::move(read.error()));
  record.*Member = std::move(*read);
  return {};
}

}  // namespace vorlix::json
