/*
 * Checks percent decoding and encoding against tables of input and expected text, then ties the
 * two together by decoding an encoded string back to the same bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vorlix/text/percent.h"

namespace vorlix::text {
namespace {

using namespace std::string_view_literals;

TEST(PercentDecode, DecodesWholeEscapesOnly) {
  struct Case {
    std::string_view encoded, decoded;
  };
  // The "%00" case needs the sv suffix: built from a plain char pointer, the expected view would
  // stop at the NUL and be empty. In "%%41" the first '%' has no two hex digits after it, so it
  // stays, and the next three characters become 'A'.
  constexpr Case kCases[] = {
      {"%41", "A"},
      {"%4a%4A", "JJ"},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%00", "\0"sv},
      {"%", "%"},
      {"%4", "%4"},
      {"a%2", "a%2"},
      {"%G1", "%G1"},
      {"%1G", "%1G"},
      {"%%41", "%A"},
      {"%2541", "%41"},  // decoded once, not again
      {"a+b", "a+b"},    // '+' is a space only in forms, which say so themselves
  };
  for (const auto& c : kCases) EXPECT_EQ(percent_decode(c.encoded), c.decoded) << c.encoded;
}

TEST(PercentEncode, EverySetEscapesControlsDelAndNonAscii) {
  constexpr PercentSet kControlsOnly{};
  struct Case {
    std::string_view text, encoded;
  };
  constexpr Case kCases[] = {
      {"a b/?#%", "a b/?#%"},
      {"\n\x1F", "%0A%1F"},
      {"\x7F~", "%7F~"},
      {"\xC3\xA9", "%C3%A9"},
      {"\0"sv, "%00"},
  };
  for (const auto& c : kCases) EXPECT_EQ(percent_encode(c.text, kControlsOnly), c.encoded) << c.text;
}

TEST(PercentEncode, PlusAddsCharactersToACopy) {
  constexpr PercentSet kBase = PercentSet().plus(" #");
  constexpr PercentSet kWider = kBase.plus("?");
  // '?' passes under kBase and becomes "%3F" under kWider, so deriving a wider set must not change
  // what the base escapes.
  EXPECT_EQ(percent_encode("a b#c?d", kBase), "a%20b%23c?d");
  EXPECT_EQ(percent_encode("a b#c?d", kWider), "a%20b%23c%3Fd");
}

TEST(PercentEncode, AllButUnreservedKeepsOnlyLettersDigitsAndFourMarks) {
  constexpr auto kSet = PercentSet::all_but_unreserved();
  for (int byte = 0; byte < 256; ++byte) {
    // Bytes from 128 up turn negative where char is signed and stay above 'z' where it is not;
    // either way they miss the ranges below and count as escaped.
    const char c = static_cast<char>(byte);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    EXPECT_EQ(kSet.escapes(static_cast<unsigned char>(byte)), !unreserved) << byte;
  }
  EXPECT_EQ(percent_encode("sess/1?x=#%+ \xC3\xA9", kSet), "sess%2F1%3Fx%3D%23%25%2B%20%C3%A9");
  EXPECT_EQ(percent_decode(percent_encode("any \x01 bytes/\xFF", kSet)), "any \x01 bytes/\xFF");
}

}  // namespace
}  // namespace vorlix::text
