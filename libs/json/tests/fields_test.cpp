/*
 * Tests reading a record's fields by name from either an object or a positional array, and the
 * typed readers that convert a single JSON value. A shared Session shape says which fields exist,
 * whether the array form is accepted and how short it may be. Results pass through the outcome
 * helpers, which flatten success, absence and error into one string that a table can hold. The
 * error texts are compared in full, so their wording is part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "vorlix/json/fields.h"
#include "parsed.h"

namespace vorlix::json {
namespace {

// The order matters: in array form a field's position here is its index, so port is element 2.
constexpr std::array<std::string_view, 4> kSessionFields = {"id", "name", "port", "tags"};

// With min_array_len left at 0, an array must hold all four elements; with 2, the last two may be
// left off.
Fields::Shape session_shape(bool accept_array = false, std::size_t min_array_len = 0) {
  return {.struct_name = "Session", .names = kSessionFields, .accept_array = accept_array,
          .min_array_len = min_array_len};
}

// "ok <value>" or the error text, so one table column covers both outcomes.
template <class T>
std::string outcome(const Result<T>& result) {
  if (!result) return result.error().message;
  // Discarded branches are not instantiated, which lets the to_string call below stand although it
  // takes neither a string nor a vector. A bool has its own branch because to_string would print
  // it as 1 or 0.
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *result;
  } else if constexpr (std::is_same_v<T, bool>) {
    return *result ? "ok true" : "ok false";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // Elements are joined by spaces without quotes, and an empty list gives a bare "ok", which
    // stays distinct from the "none" of an absent one.
    std::string out = "ok";
    for (const auto& s : *result) out += " " + s;
    return out;
  } else {
    // For a double, to_string writes six decimals, hence "ok 5.000000" in the f64 cases.
    return "ok " + std::to_string(*result);
  }
}

// The more specialised overload wins for optional results. It handles error and absence itself,
// then wraps the inner value again so that the general overload formats it.
template <class T>
std::string outcome(const Result<std::optional<T>>& result) {
  if (!result) return result.error().message;
  if (!*result) return "none";
  return outcome(Result<T>(**result));
}

TEST(Fields, ObjectFormReadsByNameAndIgnoresUnknownKeys) {
  Json value = parsed(R"({"extra":[1],"tags":["a","b"],"name":"box","id":7,"port":22})");
  auto fields = Fields::of(value, session_shape());
  ASSERT_TRUE(fields) << fields.error().message;
  EXPECT_EQ(outcome(fields->u64("id")), "ok 7");
  EXPECT_EQ(outcome(fields->string("name")), "ok box");
  EXPECT_EQ(outcome(fields->u32("port")), "ok 22");
  EXPECT_EQ(outcome(fields->strings("tags")), "ok a b");
  // A key outside the declared names does not make the record fail, and it can still be looked up.
  EXPECT_TRUE(fields->has("extra"));
  EXPECT_EQ(fields->get("missing"), nullptr);
}

TEST(Fields, ArrayFormReadsInDeclarationOrder) {
  Json value = parsed(R"([7,"box",22,["a"]])");
  auto fields = Fields::of(value, session_shape(true));
  ASSERT_TRUE(fields) << fields.error().message;
  EXPECT_EQ(outcome(fields->u64("id")), "ok 7");
  EXPECT_EQ(outcome(fields->string("name")), "ok box");
  EXPECT_EQ(outcome(fields->u32("port")), "ok 22");
  EXPECT_EQ(outcome(fields->strings("tags")), "ok a");
  // An array carries no names of its own, so a name outside the shape has no position to look in.
  EXPECT_EQ(fields->get("extra"), nullptr);
}

TEST(Fields, ShapeOfTheRecord) {
  struct Case {
    std::string_view name, input;
    Fields::Shape shape;
    std::string_view error;  // empty: accepted
  };
  // The error for a short array states the full field count even when fewer are allowed: one
  // element against a minimum of 2 still says 4 elements. An empty object passes, since a missing
  // field is reported when it is read and not when the record is opened.
  const Case kCases[] = {
      {"exact array", "[1,\"n\",2,[]]", session_shape(true), ""},
      {"short array", "[1,\"n\"]", session_shape(true), "invalid length 2, expected struct Session with 4 elements"},
      {"empty array", "[]", session_shape(true), "invalid length 0, expected struct Session with 4 elements"},
      {"long array", "[1,\"n\",2,[],5]", session_shape(true), "invalid length 5, expected fewer elements in array"},
      {"short array with optional tail", "[1,\"n\"]", session_shape(true, 2), ""},
      {"shorter than the minimum", "[1]", session_shape(true, 2),
       "invalid length 1, expected struct Session with 4 elements"},
      {"array not allowed", "[1,\"n\",2,[]]", session_shape(), "invalid type: sequence, expected struct Session"},
      {"integer root", "5", session_shape(true), "invalid type: integer `5`, expected struct Session"},
      {"string root", "\"x\"", session_shape(), "invalid type: string \"x\", expected struct Session"},
      {"null root", "null", session_shape(), "invalid type: null, expected struct Session"},
      {"empty object", "{}", session_shape(), ""},
  };
  for (const auto& c : kCases) {
    Json value = parsed(c.input);
    auto fields = Fields::of(value, c.shape);
    EXPECT_EQ(fields ? "" : fields.error().message, c.error) << c.name;
  }
}

TEST(Fields, AbsentAndNullFields) {
  Json object = parsed(R"({"id":null})");
  // Both records have a null id and lack port and tags, so the loop below can expect the same
  // answers from either form. They differ in name, which the array holds and the object does not.
  Json short_array = parsed(R"([null,"n"])");
  auto from_object = Fields::of(object, session_shape());
  auto from_array = Fields::of(short_array, session_shape(true, 2));
  ASSERT_TRUE(from_object && from_array);

  for (const Fields* f : {&*from_object, &*from_array}) {
    // A null field is present: the plain reader complains of its type and not of a missing field,
    // while the optional reader takes null as none.
    EXPECT_EQ(outcome(f->u64("id")), "invalid type: null, expected u64");
    EXPECT_EQ(outcome(f->opt_u64("id")), "none");
    EXPECT_EQ(outcome(f->u32("port")), "missing field `port`");
    EXPECT_EQ(outcome(f->opt_u32("port")), "none");
    EXPECT_EQ(outcome(f->opt_strings("tags")), "none");
    EXPECT_FALSE(f->has("port"));
  }
  EXPECT_EQ(outcome(from_object->string("name")), "missing field `name`");
  EXPECT_EQ(outcome(from_object->opt_string("name")), "none");
  EXPECT_EQ(outcome(from_array->opt_string("name")), "ok n");
  // Presence does not depend on the value, so the null id still counts.
  EXPECT_TRUE(from_object->has("id"));
}

TEST(Fields, OptionalFieldsStillCheckTheirType) {
  Json value = parsed(R"({"id":"7","name":5,"port":-1,"tags":[true]})");
  auto fields = Fields::of(value, session_shape());
  ASSERT_TRUE(fields);
  EXPECT_EQ(outcome(fields->opt_u64("id")), "invalid type: string \"7\", expected u64");
  EXPECT_EQ(outcome(fields->opt_string("name")), "invalid type: integer `5`, expected a string");
  // -1 is an integer of the wrong range, so the text says invalid value; the other fields hold
  // another kind and say invalid type.
  EXPECT_EQ(outcome(fields->opt_u32("port")), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(outcome(fields->opt_strings("tags")), "invalid type: boolean `true`, expected a string");
}

TEST(ValueReaders, IntegerRangesAndKinds) {
  using Reader = std::function<std::string(const Json&)>;
  // Wrapping the readers gives their different result types one signature. The table refers to
  // these objects by reference, so they are declared ahead of it.
  const Reader u32 = [](const Json& v) { return outcome(as_u32(v)); };
  const Reader u64 = [](const Json& v) { return outcome(as_u64(v)); };
  const Reader i64 = [](const Json& v) { return outcome(as_i64(v)); };
  const Reader f64 = [](const Json& v) { return outcome(as_f64(v)); };
  struct Case {
    std::string_view input;
    const Reader& read;
    std::string_view outcome;
  };
  // An integer out of range is an invalid value, but a number held as floating point is an invalid
  // type, even a whole one such as 1.0. The parser yields a float for -0 and for
  // 18446744073709551616, one past the unsigned maximum, so both land there. In the other
  // direction f64 accepts integers.
  const Case kCases[] = {
      {"4294967295", u32, "ok 4294967295"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"-0", u32, "invalid type: floating point `-0`, expected u32"},
      {"1.0", u32, "invalid type: floating point `1`, expected u32"},
      {"\"5\"", u32, "invalid type: string \"5\", expected u32"},
      {"18446744073709551615", u64, "ok 18446744073709551615"},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"18446744073709551616", u64, "invalid type: floating point `18446744073709552000`, expected u64"},
      {"9223372036854775807", i64, "ok 9223372036854775807"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551615", i64, "invalid value: integer `18446744073709551615`, expected i64"},
      {"-9223372036854775808", i64, "ok -9223372036854775808"},
      {"1.5", i64, "invalid type: floating point `1.5`, expected i64"},
      {"null", i64, "invalid type: null, expected i64"},
      {"5", f64, "ok 5.000000"},
      {"-5", f64, "ok -5.000000"},
      {"1.5", f64, "ok 1.500000"},
      {"true", f64, "invalid type: boolean `true`, expected f64"},
      {"\"x\"", f64, "invalid type: string \"x\", expected f64"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.read(parsed(c.input)), c.outcome) << c.input;
}

TEST(ValueReaders, StringsBooleansAndLists) {
  struct Case {
    std::string_view input;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    std::string (*read)(const Json&);
    std::string_view outcome;
  };
  // A wrong element inside a list is described by its own value, with no index: ["a",5] names the
  // integer 5.
  const Case kCases[] = {
      {"\"a b\"", [](const Json& v) { return outcome(as_string(v)); }, "ok a b"},
      {"[\"a\"]", [](const Json& v) { return outcome(as_string(v)); }, "invalid type: sequence, expected a string"},
      {"false", [](const Json& v) { return outcome(as_boolean(v)); }, "ok false"},
      {"1", [](const Json& v) { return outcome(as_boolean(v)); }, "invalid type: integer `1`, expected a boolean"},
      {"[\"a\",\"b\"]", [](const Json& v) { return outcome(as_strings(v)); }, "ok a b"},
      {"[]", [](const Json& v) { return outcome(as_strings(v)); }, "ok"},
      {"[\"a\",5]", [](const Json& v) { return outcome(as_strings(v)); },
       "invalid type: integer `5`, expected a string"},
      {"\"a\"", [](const Json& v) { return outcome(as_strings(v)); },
       "invalid type: string \"a\", expected a sequence"},
      {"{}", [](const Json& v) { return outcome(as_strings(v)); }, "invalid type: map, expected a sequence"},
  };
  // The parsed temporary lives until the full expression ends, and the reader hands back its own
  // string, so nothing is left pointing into it.
  for (const auto& c : kCases) EXPECT_EQ(c.read(parsed(c.input)), c.outcome) << c.input;
}

}  // namespace
}  // namespace vorlix::json
