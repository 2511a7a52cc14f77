/*
 * Runs one table of UTF-8 sequences through decoding, validation and appending, so the three must
 * agree on what is well formed. An entry with a code point has to decode to it, validate, and come
 * back byte for byte when the code point is appended; an entry without one has to be refused.
 * Lossy conversion has its own table, since there the number of replacement characters matters as
 * well.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "vorlix/text/utf8.h"

namespace vorlix::text {
namespace {

using namespace std::string_view_literals;

struct Sequence {
  std::string_view name, bytes;
  std::optional<char32_t> code_point;  // none: ill-formed at the start
};

// The edges of each sequence length and of each rule a strict reader applies.
constexpr Sequence kSequences[] = {
    {"NUL", "\0"sv, U'\0'},
    {"last one-byte", "\x7F", 0x7F},
    {"first two-byte", "\xC2\x80", 0x80},
    {"last two-byte", "\xDF\xBF", 0x7FF},
    {"first three-byte", "\xE0\xA0\x80", 0x800},
    {"before the surrogates", "\xED\x9F\xBF", 0xD7FF},
    {"after the surrogates", "\xEE\x80\x80", 0xE000},
    {"last three-byte", "\xEF\xBF\xBF", 0xFFFF},
    {"first four-byte", "\xF0\x90\x80\x80", 0x10000},
    {"last code point", "\xF4\x8F\xBF\xBF", 0x10FFFF},
    {"overlong two-byte (C0)", "\xC0\x80", std::nullopt},
    {"overlong two-byte (C1)", "\xC1\xBF", std::nullopt},
    {"overlong three-byte", "\xE0\x9F\xBF", std::nullopt},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt},
    {"first surrogate", "\xED\xA0\x80", std::nullopt},
    {"last surrogate", "\xED\xBF\xBF", std::nullopt},
    {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
    {"F5 lead", "\xF5\x80\x80\x80", std::nullopt},
    {"FF byte", "\xFF", std::nullopt},
    {"stray continuation", "\x80", std::nullopt},
    {"cut-off two-byte", "\xC3", std::nullopt},
    {"cut-off four-byte", "\xF0\x9F\x98", std::nullopt},
    {"continuation replaced by ASCII", "\xE4\xB8" "A", std::nullopt},
};

TEST(Utf8, DecodesOneWellFormedSequence) {
  for (const auto& s : kSequences) {
    auto decoded = decode_utf8(s.bytes);
    // Stops the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(decoded.has_value(), s.code_point.has_value()) << s.name;
    if (!decoded) continue;
    EXPECT_EQ(decoded->code_point, *s.code_point) << s.name;
    EXPECT_EQ(decoded->length, s.bytes.size()) << s.name;
  }
  // Only the first sequence is read.
  auto first = decode_utf8("\xE4\xB8\xAD\xFF");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->code_point, U'中');
  EXPECT_EQ(first->length, 3u);
  // Empty input holds no sequence to decode, yet it counts as valid text in the next test.
  EXPECT_FALSE(decode_utf8(""));
}

TEST(Utf8, ValidOnlyWhenEverySequenceIs) {
  for (const auto& s : kSequences) {
    EXPECT_EQ(valid_utf8(s.bytes), s.code_point.has_value()) << s.name;
    // A fault after good text, or good text after it, does not change the verdict.
    EXPECT_EQ(valid_utf8("ok \xE4\xB8\xAD " + std::string(s.bytes)), s.code_point.has_value()) << s.name;
    // The space is no continuation byte, so it cannot complete a cut-off sequence: C3 followed by
    // 20 stays ill-formed.
    EXPECT_EQ(valid_utf8(std::string(s.bytes) + " ok"), s.code_point.has_value()) << s.name;
  }
  EXPECT_TRUE(valid_utf8(""));
}

TEST(Utf8, AppendWritesTheShortestForm) {
  for (const auto& s : kSequences) {
    if (!s.code_point) continue;
    // Starting from "x" shows that the function adds to the string instead of replacing it.
    std::string out = "x";
    append_utf8(out, *s.code_point);
    EXPECT_EQ(out, "x" + std::string(s.bytes)) << s.name;
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string_view name, bytes;
    std::string text;
  };
  const std::string R = "\xEF\xBF\xBD";
  // After F0 the next byte must be 90 to BF, so in F0 80 80 the lead stands alone and each 80 is a
  // further fault: three replacements. F0 9F 98 is a proper start, so its three bytes give one.
  // That literal is split before "A" because 'A' is a hex digit and would join the \x98 escape.
  const Case kCases[] = {
      {"well-formed passes", "a\xE4\xB8\xAD\xF0\x9F\x98\x80", "a\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"cut-off sequence is one part", "\xF0\x9F\x98" "A", R + "A"},
      {"lead then wrong first continuation", "\xF0\x80\x80", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"overlong", "\xC0\xAF", R + R},
      {"stray continuations", "\x80\x80", R + R},
      {"cut off at the end", "ab\xE4\xB8", "ab" + R},
      {"latin-1 byte", "caf\xE9!", "caf" + R + "!"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.name;
    EXPECT_TRUE(valid_utf8(utf8_lossy(c.bytes))) << c.name;
  }
}

}  // namespace
}  // namespace vorlix::text
