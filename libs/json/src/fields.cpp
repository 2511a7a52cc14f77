// Field access with the texts a derived deserializer gives for the same input.

#include "vorlix/json/fields.h"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>

namespace vorlix::json {
namespace {

// Used when the JSON kind is right but the number does not fit. For 70000 read as u16 the text is
// "invalid value: integer `70000`, expected u16".
std::unexpected<Error> invalid_value(const Json& value, std::string_view expected) {
  return fail("invalid value: " + describe_unexpected(value) + ", expected " + std::string(expected));
}

// Only the name is reported, since there is no value to describe; a member that is present but
// null does not come here.
std::unexpected<Error> missing_field(std::string_view name) {
  return fail("missing field `" + std::string(name) + "`");
}

// An integer of either sign within [min, max]; a float or a non-number is the
// wrong type, an integer outside the range the wrong value.
template <class Int>
Result<Int> as_integer(const Json& value, std::string_view expected) {
  constexpr auto kMin = std::numeric_limits<Int>::min();
  constexpr auto kMax = std::numeric_limits<Int>::max();
  // The unsigned test has to come first: is_number_integer() is true for unsigned numbers too, and
  // reading one above the int64 maximum as int64_t would turn it negative.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) return invalid_value(value, expected);
    return static_cast<Int>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // A negative value can fit only a signed Int, so -1 read as u16 is an invalid value, not an
    // invalid type. Values of zero or more are compared as uint64_t, which keeps the test right
    // when kMax is the uint64 maximum.
    bool in_range = v < 0 ? std::is_signed_v<Int> && v >= static_cast<std::int64_t>(kMin)
                          : static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(kMax);
    if (!in_range) return invalid_value(value, expected);
    return static_cast<Int>(v);
  }
  // Floats end here even when whole: 1.0 is refused as an integer.
  return invalid_type(value, expected);
}

// Absence and a bad value are separate errors. A null member counts as present and goes to read,
// so a required string holding null fails with "invalid type: null, expected a string".
template <class T, class Read>
Result<T> required(const Fields& fields, std::string_view name, Read read) {
  const Json* value = fields.get(name);
  if (value == nullptr) return missing_field(name);
  return read(*value);
}

// Absent and null both give an empty optional. Any other value must satisfy read, so a wrong type
// is still an error and never turns into "not set".
template <class T, class Read>
Result<std::optional<T>> optional(const Fields& fields, std::string_view name, Read read) {
  const Json* value = fields.get(name);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto read_value = read(*value);
  // The error is moved into a new unexpected because read returns a Result of T, not of optional
  // T.
  if (!read_value) return std::unexpected(std::move(read_value.error()));
  return std::optional<T>(std::move(*read_value));
}

}  // namespace

std::unexpected<Error> invalid_type(const Json& value, std::string_view expected) {
  return fail("invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected));
}

// Takes the length, not the value, because describe_unexpected would say only "sequence" for an
// array.
std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Result<std::string> as_string(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> as_boolean(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

// The type name passed here ends up in both the wrong-type and the out-of-range text.
Result<std::uint16_t> as_u16(const Json& value) { return as_integer<std::uint16_t>(value, "u16"); }
Result<std::uint32_t> as_u32(const Json& value) { return as_integer<std::uint32_t>(value, "u32"); }
Result<std::uint64_t> as_u64(const Json& value) { return as_integer<std::uint64_t>(value, "u64"); }
Result<std::int64_t> as_i64(const Json& value) { return as_integer<std::int64_t>(value, "i64"); }

// Integers are accepted as well as floats; those beyond 2^53 may be rounded to the nearest double.
Result<double> as_f64(const Json& value) {
  if (!value.is_number()) return invalid_type(value, "f64");
  return value.get<double>();
}

// Stops at the first element that is not a string, and the error describes that element without
// its index: ["a", 3] gives "invalid type: integer `3`, expected a string".
Result<std::vector<std::string>> as_strings(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto text = as_string(element);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// The result keeps a pointer to value, so value must outlive it. Objects are accepted without
// looking at their keys; missing ones surface when a field is read. Arrays are checked for length
// here, because get later matches elements to names by position.
Result<Fields> Fields::of(const Json& value, Shape shape) {
  if (value.is_object()) return Fields(&value, shape);
  if (value.is_array() && shape.accept_array) {
    std::size_t length = value.size();
    std::size_t all = shape.names.size();
    // A min_array_len of zero means an element is needed for each name. With three names and a
    // minimum of 2, lengths 2 and 3 pass while 1 and 4 fail.
    std::size_t needed = shape.min_array_len != 0 ? shape.min_array_len : all;
    if (length < needed) {
      // The text gives the full count of names even when a smaller minimum applies.
      return invalid_length(length, "struct " + std::string(shape.struct_name) + " with " + std::to_string(all) +
                                        " elements");
    }
    if (length > all) {
      return invalid_length(length, "fewer elements in array");
    }
    return Fields(&value, shape);
  }
  // Arrays also reach this point when the shape does not accept them, and are then reported as
  // "sequence".
  return invalid_type(value, "struct " + std::string(shape.struct_name));
}

// True for a member that is present but null, so it can be true where an opt_ reader returns an
// empty optional.
bool Fields::has(std::string_view name) const { return get(name) != nullptr; }

// Returns a pointer into the document, or nullptr when the field is absent. An object is scanned
// key by key, so the cost grows with its size.
const Json* Fields::get(std::string_view name) const {
  if (value_->is_object()) {
    for (const auto& [key, member] : value_->get_ref<const Json::object_t&>()) {
      if (key == name) return &member;
    }
    return nullptr;
  }
  // In an array, a name's place in shape_.names is its element index. With names a, b, c and a
  // two-element array, c has index 2 and counts as absent.
  auto position = std::find(shape_.names.begin(), shape_.names.end(), name);
  auto index = static_cast<std::size_t>(position - shape_.names.begin());
  if (position == shape_.names.end() || index >= value_->size()) return nullptr;
  return &(*value_)[index];
}

// This and the other readers without the opt_ prefix go through required: an absent field is an
// error, and so is null.
Result<std::string> Fields::string(std::string_view name) const {
  return required<std::string>(*this, name, as_string);
}
Result<bool> Fields::boolean(std::string_view name) const { return required<bool>(*this, name, as_boolean); }
Result<std::uint32_t> Fields::u32(std::string_view name) const {
  return required<std::uint32_t>(*this, name, as_u32);
}
Result<std::uint64_t> Fields::u64(std::string_view name) const {
  return required<std::uint64_t>(*this, name, as_u64);
}
Result<std::int64_t> Fields::i64(std::string_view name) const {
  return required<std::int64_t>(*this, name, as_i64);
}
Result<double> Fields::f64(std::string_view name) const { return required<double>(*this, name, as_f64); }
Result<std::vector<std::string>> Fields::strings(std::string_view name) const {
  return required<std::vector<std::string>>(*this, name, as_strings);
}

// The opt_ readers share the converters of the required ones, so a value of the wrong kind gives
// the same text in both.
Result<std::optional<std::string>> Fields::opt_string(std::string_view name) const {
  return optional<std::string>(*this, name, as_string);
}
Result<std::optional<bool>> Fields::opt_boolean(std::string_view name) const {
  return optional<bool>(*this, name, as_boolean);
}
Result<std::optional<std::uint32_t>> Fields::opt_u32(std::string_view name) const {
  return optional<std::uint32_t>(*this, name, as_u32);
}
Result<std::optional<std::uint64_t>> Fields::opt_u64(std::string_view name) const {
  return optional<std::uint64_t>(*this, name, as_u64);
}
Result<std::optional<std::int64_t>> Fields::opt_i64(std::string_view name) const {
  return optional<std::int64_t>(*this, name, as_i64);
}
Result<std::optional<double>> Fields::opt_f64(std::string_view name) const {
  return optional<double>(*this, name, as_f64);
}
Result<std::optional<std::vector<std::string>>> Fields::opt_strings(std::string_view name) const {
  return optional<std::vector<std::string>>(*this, name, as_strings);
}

}  // namespace vorlix::json
