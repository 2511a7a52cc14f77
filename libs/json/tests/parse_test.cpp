/*
 * Checks the JSON parser from both sides: the exact message and position for malformed text, and
 * the value, number kind and key order for text it accepts. Most cases go through error_of, which
 * turns either result into one string for comparison with a table. Options are tested against the
 * strict defaults: how deep nesting may go, whether a repeated key is an error or replaces the
 * earlier value, and whether an unpaired surrogate escape is refused or replaced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "vorlix/json/json.h"

namespace vorlix::json {
namespace {

using namespace std::string_literals;

// Text that parses comes back as "parsed: " and its compact form. A case that wrongly succeeds
// therefore shows what was read, and tests that expect success can compare the value the same way.
std::string error_of(std::string_view text, ParseOptions options = {}) {
  auto parsed = parse(text, options);
  if (parsed) return "parsed: " + dump_compact(*parsed);
  return parsed.error().message;
}

// The input owns its text because one case builds a long number by concatenation.
struct ErrorCase {
  std::string_view name;
  std::string input;
  std::string_view message;
};

TEST(Parse, SyntaxErrorsNameTheFaultAndWhereItIs) {
  // Lines count from 1 and columns are the number of bytes read on the line, including the
  // offending one. In {"a" 1} the digit is the sixth byte, hence column 6. At the end of input the
  // column is that of the last byte, and column 0 means nothing has been read on that line yet, as
  // after "{\n".
  const ErrorCase kCases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only whitespace", "  \t", "EOF while parsing a value at line 1 column 3"},
      {"unclosed object", "{", "EOF while parsing an object at line 1 column 1"},
      {"unclosed list", "[1", "EOF while parsing a list at line 1 column 2"},
      {"list ends after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"object ends after comma", "{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"object ends after key", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"EOF on a fresh line", "{\n", "EOF while parsing an object at line 2 column 0"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing list comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing object comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"comma before first element", "[,1]", "expected value at line 1 column 2"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"text after the value", "{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"second value", "[] []", "trailing characters at line 1 column 4"},
      {"truncated literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"misspelled literal", "trux", "expected ident at line 1 column 4"},
      {"bare word", "hello", "expected value at line 1 column 1"},
      {"error on a later line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
  };
  for (const auto& c : kCases) EXPECT_EQ(error_of(c.input), c.message) << c.name;
}

TEST(Parse, NumberSyntaxErrors) {
  // A zero ends the integer part, so 01 is an invalid number while 0x80 is a finished 0 followed
  // by trailing characters. The 32-bit exponent case stops early: after the four bytes of 100e,
  // nine sevens still fit and the tenth does not, giving column 14. The long integer is 1e309,
  // past the largest double, and is reported at its last digit.
  const ErrorCase kCases[] = {
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"negative leading zero", "-01", "invalid number at line 1 column 3"},
      {"dot at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"dot without digits", "1.x", "invalid number at line 1 column 3"},
      {"dot before exponent", "[1.e1]", "invalid number at line 1 column 4"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus without digits", "-x", "invalid number at line 1 column 2"},
      {"leading dot", ".5", "expected value at line 1 column 1"},
      {"leading plus", "+1", "expected value at line 1 column 1"},
      {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"signed exponent at end", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"exponent without digits", "1ex", "invalid number at line 1 column 3"},
      {"hex", "0x80", "trailing characters at line 1 column 2"},
      {"float overflow", "1e400", "number out of range at line 1 column 5"},
      {"negative float overflow", "-1e400", "number out of range at line 1 column 6"},
      {"exponent beyond 32 bits", "100e777777777777777777777777777", "number out of range at line 1 column 14"},
      {"long integer overflow", "1" + std::string(309, '0'), "number out of range at line 1 column 310"},
  };
  for (const auto& c : kCases) EXPECT_EQ(error_of(c.input), c.message) << c.name;
}

TEST(Parse, StringErrors) {
  const ErrorCase kCases[] = {
      {"unterminated", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"unknown escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"raw control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw newline", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"lone trailing surrogate", "\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate alone", "\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then other escape", "\"\\uD800\\n\"",
       "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate then non-surrogate", "\"\\uD800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"short hex escape at end", "\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"non-hex digit", "\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"invalid UTF-8", "\"a\xff\"", "invalid unicode code point at line 1 column 4"},
      {"UTF-8 encoded surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : kCases) EXPECT_EQ(error_of(c.input), c.message) << c.name;
}

TEST(Parse, StringsDecodeEscapesAndSurrogatePairs) {
  struct Case {
    std::string_view name, input;
    std::string text;
  };
  // The pair D83D DE00 combines to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8.
  // The s suffix on the NUL case keeps the full length; a plain literal would be cut at the zero
  // byte.
  const Case kCases[] = {
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"BMP escape", R"("caf\u00e9")", "caf\xc3\xa9"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"escaped NUL", R"("a\u0000b")", "a\0b"s},
      {"raw UTF-8 passes through", "\"\xe6\x97\xa5\"", "\xe6\x97\xa5"},
  };
  for (const auto& c : kCases) {
    auto parsed = parse(c.input);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    ASSERT_TRUE(parsed->is_string()) << c.name;
    EXPECT_EQ(parsed->get<std::string>(), c.text) << c.name;
  }
}

TEST(Parse, NestingStopsAtTheRecursionLimit) {
  // By default 127 open containers are accepted, and the 128th is refused at its opening bracket.
  std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(deepest_allowed));
  EXPECT_EQ(error_of(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  // Each level adds five bytes, so the 128th brace is at 127 * 5 + 1 = 636. The text is never
  // closed, yet the limit is reported and not the end of input.
  std::string objects;
  for (int k = 0; k < 128; ++k) objects += "{\"a\":";
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column 636");
}

// Lenient reading, for a browser's replies: an unpaired surrogate escape (a string cut
// in the middle of an emoji) reads as U+FFFD, and the nesting limit is the caller's.
TEST(Parse, LenientReadingReplacesLoneSurrogates) {
  const ParseOptions lenient{.lone_surrogates = LoneSurrogates::replace};
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string_view name, input;
    std::string text;
  };
  const Case kCases[] = {
      {"leading surrogate at the end", R"("a\ud83d")", "a" + fffd},
      {"trailing surrogate alone", R"("\ude00b")", fffd + "b"},
      {"leading surrogate then a plain escape", R"("\ud83d\n")", fffd + "\n"},
      {"leading surrogate then a letter escape", R"("\ud800\u0041")", fffd + "A"},
      {"two leading surrogates then a pair", R"("\ud800\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {"pairs still pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"surrogate in a key", R"({"\udfff":1})", fffd},
  };
  for (const auto& c : kCases) {
    auto parsed = parse(c.input, lenient);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
    // One case puts the surrogate in a key, so for an object the first key is compared.
    const std::string got = parsed->is_object() ? parsed->begin().key() : parsed->get<std::string>();
    EXPECT_EQ(got, c.text) << c.name;
    // With default options the correct pair is the one input here that may parse.
    EXPECT_FALSE(parse(c.input) && c.name != "pairs still pair") << c.name << ": the default stays strict";
  }
  // Broken escapes are still refused.
  EXPECT_EQ(error_of(R"("\ud800\uzzzz")", lenient), "invalid escape at line 1 column 10");
  // The replacement does not hide a missing closing quote.
  EXPECT_EQ(error_of(R"("\ud800)", lenient), "EOF while parsing a string at line 1 column 7");
}

TEST(Parse, NestingLimitIsAnOption) {
  const ParseOptions deep{.max_depth = 1000};
  // The limit is the number of containers that may be open at once: 1000 pass and the next bracket
  // fails. With a limit of 1 it is already the second bracket, at column 2.
  EXPECT_TRUE(parse(std::string(1000, '[') + std::string(1000, ']'), deep));
  EXPECT_EQ(error_of(std::string(1001, '[') + std::string(1001, ']'), deep),
            "recursion limit exceeded at line 1 column 1001");
  EXPECT_EQ(error_of("[[1]]", {.max_depth = 1}), "recursion limit exceeded at line 1 column 2");
}

TEST(Parse, NumbersKeepTheirKind) {
  using Kind = Json::value_t;
  struct Case {
    std::string_view input;
    Kind kind;
    std::string_view compact;
  };
  // Integers that fit neither 64-bit kind become doubles, such as 18446744073709551616, one past
  // the unsigned maximum. -0 is a float because an integer cannot keep the sign. A number too
  // small for a double reads as 0.0, unlike 1e400, which is an error, and a zero stays zero under
  // any exponent, even one beyond 32 bits.
  const Case kCases[] = {
      {"0", Kind::number_unsigned, "0"},
      {"-0", Kind::number_float, "-0.0"},
      {"18446744073709551615", Kind::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Kind::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775808", Kind::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Kind::number_float, "-9.223372036854776e+18"},
      {"1.0", Kind::number_float, "1.0"},
      {"1e3", Kind::number_float, "1000.0"},
      {"2.5E-3", Kind::number_float, "0.0025"},
      {"-0.0", Kind::number_float, "-0.0"},
      {"1e-400", Kind::number_float, "0.0"},
      {"0e999999999999", Kind::number_float, "0.0"},
      {"1e-999999999999", Kind::number_float, "0.0"},
  };
  for (const auto& c : kCases) {
    auto parsed = parse(c.input);
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().message;
    EXPECT_EQ(parsed->type(), c.kind) << c.input;
    EXPECT_EQ(dump_compact(*parsed), c.compact) << c.input;
  }
  // -0.0 compares equal to 0.0, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(parse("-0.0")->get<double>()));
  EXPECT_TRUE(std::signbit(parse("-0")->get<double>()));
  // Exact comparison is intended: the parser must arrive at the same double as the compiler does
  // for the same digits.
  EXPECT_EQ(parse("0.1")->get<double>(), 0.1);
  EXPECT_EQ(parse("123456789012345678901234567890")->get<double>(), 123456789012345678901234567890.0);
}

TEST(Parse, DuplicateKeysAreRejectedByDefault) {
  // The column is the closing quote of the repeated key, byte 10 in {"a":1,"a":2}, so the error
  // comes before the second value is read.
  const ErrorCase kCases[] = {
      {"top level", "{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      {"nested object", "{\"x\":{\"b\":1,\"b\":2}}", "duplicate field `b` at line 1 column 15"},
      {"inside a list", "[{\"k\":1},{\"k\":1,\"k\":1}]", "duplicate field `k` at line 1 column 19"},
  };
  for (const auto& c : kCases) EXPECT_EQ(error_of(c.input), c.message) << c.name;
  // The same key in two different objects is no duplicate.
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":{"a":2}})"));
}

// Objects past a handful of keys look duplicates up through an index.
std::string wide_object(int keys, std::string_view tail) {
  // Each generated member ends in a comma, so tail must hold a member; an empty one would leave a
  // trailing comma, which the parser refuses.
  std::string text = "{";
  for (int k = 0; k < keys; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  return text + std::string(tail) + "}";
}

TEST(Parse, DuplicateKeysInWideObjects) {
  std::string text = wide_object(40, "\"k3\":99");
  auto rejected = parse(text);
  ASSERT_FALSE(rejected);
  // These 20 characters end just after the quoted key, which leaves the position out of the
  // comparison.
  EXPECT_EQ(rejected.error().message.substr(0, 20), "duplicate field `k3`");

  auto kept = parse(text, {.duplicates = Duplicates::last_wins});
  ASSERT_TRUE(kept) << kept.error().message;
  // The 41st member repeats k3, so the count stays at 40 and the later value takes over.
  EXPECT_EQ(kept->size(), 40u);
  EXPECT_EQ((*kept)["k3"], 99);
  EXPECT_EQ(kept->begin().key(), "k0");
}

TEST(Parse, LastWinsReplacesInPlace) {
  ParseOptions last_wins{.duplicates = Duplicates::last_wins};
  struct Case {
    std::string_view input, compact;
  };
  // The key keeps the place of its first appearance and takes the last value. That value replaces
  // the old one whole, with no merging: {"deep":1} followed by null leaves null.
  const Case kCases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"x":{"b":1,"c":0,"b":[2]},"x2":1})", R"({"x":{"b":[2],"c":0},"x2":1})"},
      {R"({"a":{"deep":1},"a":null})", R"({"a":null})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(error_of(c.input, last_wins), "parsed: " + std::string(c.compact));
}

TEST(Parse, KeepsKeyOrderAndAcceptsSurroundingWhitespace) {
  // The text is surrounded by the four whitespace characters JSON allows: space, carriage return,
  // newline and tab.
  auto parsed = parse(" \r\n\t{\"z\": 1, \"a\": [true, false, null], \"m\": {}} \n");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(dump_compact(*parsed), R"({"z":1,"a":[true,false,null],"m":{}})");
}

}  // namespace
}  // namespace vorlix::json
