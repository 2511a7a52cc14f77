/*
 * Checks how read_args turns a JSON payload into typed arguments, or into one error message that
 * names the key and the command. A table of single-key payloads pins what each tested argument
 * type accepts and the exact words of its refusals. The remaining tests cover several specs read
 * together, payloads that are not keyed objects, and the typed getters on a successful result. No
 * state is shared between the tests.
 */
#include "args.h"

#include <gtest/gtest.h>

namespace vorlix::desktop {
namespace {

using T = ArgType;

// The text must be valid JSON, because the parse result is unwrapped here without a check.
json::Json args_json(const char* text) { return json::parse(text).value(); }

// A JSON value of the wrong kind is refused as "invalid type", while an integer outside the range
// is an "invalid value": for u16, 70000 is the latter.
TEST(ReadArgs, TypeTable) {
  struct Case {
    const char* name;
    ArgType type;
    const char* payload;
    // Holds only the tail of the message; the loop adds the prefix with key and command.
    std::optional<std::string> reason;  // nullopt: accepted
  };
  // The bounds sit on the edges: 65535 is the largest u16, 4294967296 is one past the largest u32
  // and 256 is one past a byte. 1e3 is refused for u32 although it equals 1000, since the exponent
  // makes it a floating point value.
  const Case cases[] = {
      {"text", T::text, R"({"k":"v"})", std::nullopt},
      {"text missing", T::text, R"({})", "command cmd missing required key k"},
      {"text null", T::text, R"({"k":null})", "invalid type: null, expected a string"},
      {"text given a number", T::text, R"({"k":5})", "invalid type: integer `5`, expected a string"},
      {"optional text null", T::opt_text, R"({"k":null})", std::nullopt},
      {"optional text absent", T::opt_text, R"({})", std::nullopt},
      {"optional text wrong type", T::opt_text, R"({"k":true})", "invalid type: boolean `true`, expected a string"},
      {"boolean", T::boolean, R"({"k":false})", std::nullopt},
      {"number integer", T::number, R"({"k":3})", std::nullopt},
      {"number fraction", T::number, R"({"k":3.5})", std::nullopt},
      {"number string", T::number, R"({"k":"3"})", "invalid type: string \"3\", expected f64"},
      {"u16 max", T::u16, R"({"k":65535})", std::nullopt},
      {"u16 over", T::u16, R"({"k":70000})", "invalid value: integer `70000`, expected u16"},
      {"u16 negative", T::u16, R"({"k":-1})", "invalid value: integer `-1`, expected u16"},
      {"u32 fraction", T::u32, R"({"k":12.5})", "invalid type: floating point `12.5`, expected u32"},
      {"u32 exponent", T::u32, R"({"k":1e3})", "invalid type: floating point `1000`, expected u32"},
      {"u32 over", T::u32, R"({"k":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"optional u32 absent", T::opt_u32, R"({})", std::nullopt},
      {"u64 max", T::u64, R"({"k":18446744073709551615})", std::nullopt},
      {"i64 negative", T::i64, R"({"k":-5})", std::nullopt},
      {"i64 fraction", T::i64, R"({"k":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"texts", T::texts, R"({"k":["a","b"]})", std::nullopt},
      {"texts with a number", T::texts, R"({"k":["a",1]})", "invalid type: integer `1`, expected a string"},
      {"texts given a string", T::texts, R"({"k":"a"})", "invalid type: string \"a\", expected a sequence"},
      {"bytes", T::bytes, R"({"k":[0,255]})", std::nullopt},
      {"bytes over 255", T::bytes, R"({"k":[256]})", "invalid value: integer `256`, expected u8"},
      {"any value", T::opt_any, R"({"k":{"x":[1]}})", std::nullopt},
      {"record object", T::record, R"({"k":{"a":1}})", std::nullopt},
      {"record array", T::record, R"({"k":[1,2]})", std::nullopt},
      {"record string", T::record, R"({"k":"x"})", "invalid type: string \"x\", expected a map"},
  };
  for (const auto& c : cases) {
    const ArgSpec specs[] = {{"k", c.type}};
    auto args = read_args("cmd", args_json(c.payload), false, specs);
    if (!c.reason) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(args.has_value()) << c.name << ": " << args.error().message;
    } else {
      // Must be an ASSERT because the next line reads error(); a failure here ends the whole
      // table, not just this case.
      ASSERT_FALSE(args.has_value()) << c.name;
      EXPECT_EQ(args.error().message, "invalid args `k` for command `cmd`: " + *c.reason) << c.name;
    }
  }
}

TEST(ReadArgs, FirstRefusalInDeclaredOrderWins) {
  // The payload breaks all three specs: a and b are missing and c exceeds 65535. Only a is
  // reported, even though c is the one key present.
  const ArgSpec specs[] = {{"a", T::text}, {"b", T::text}, {"c", T::u16}};
  auto args = read_args("cmd", args_json(R"({"c":70000})"), false, specs);
  ASSERT_FALSE(args.has_value());
  EXPECT_EQ(args.error().message, "invalid args `a` for command `cmd`: command cmd missing required key a");
}

TEST(ReadArgs, PayloadForms) {
  const ArgSpec one[] = {{"name", T::text}};
  // Extra keys are ignored.
  auto extra = read_args("greet", args_json(R"({"name":"x","other":1})"), false, one);
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->text("name"), "x");
  // A payload that is not an object reads as one without keys.
  auto not_object = read_args("greet", args_json("[1]"), false, one);
  ASSERT_FALSE(not_object.has_value());
  EXPECT_NE(not_object.error().message.find("missing required key name"), std::string::npos);
  // Raw bytes refuse every keyed argument, optional ones too, but commands without
  // arguments still run.
  const ArgSpec optional[] = {{"x", T::opt_text}};
  EXPECT_FALSE(read_args("c", nullptr, true, optional).has_value());
  EXPECT_TRUE(read_args("c", nullptr, true, {}).has_value());
}

TEST(ReadArgs, TypedValuesAfterReading) {
  // The integer 2 for w reads back as the double 2.0, and opt, absent from the payload, reads back
  // as nullopt instead of failing.
  const ArgSpec specs[] = {{"port", T::u16}, {"data", T::bytes}, {"w", T::number}, {"opt", T::opt_u32}};
  auto args = read_args("c", args_json(R"({"port":9222,"data":[1,2,3],"w":2})"), false, specs);
  ASSERT_TRUE(args.has_value()) << args.error().message;
  EXPECT_EQ(args->unsigned_int("port"), 9222u);
  EXPECT_EQ(args->bytes("data"), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(args->number("w"), 2.0);
  EXPECT_EQ(args->opt_unsigned("opt"), std::nullopt);
}

}  // namespace
}  // namespace vorlix::desktop
