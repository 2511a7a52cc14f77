#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vorlix/text/ascii.h"

namespace vorlix::text {
namespace {

using namespace std::string_view_literals;

TEST(AsciiLower, ChangesOnlyTheAsciiCapitals) {
  struct Case {
    std::string_view input, lowered;
  };
  constexpr Case kCases[] = {
      {"Content-Type", "content-type"},
      {"AZaz09", "azaz09"},
      // Neighbours of 'A' and 'Z' in the table: a carry or |0x20 trick would move them.
      {"@[`{", "@[`{"},
      // UTF-8 and Latin-1 capitals stay as they are, whatever the locale would say.
      {"\xC3\x84pfel \xC0", "\xC3\x84pfel \xC0"},
      {"\0A"sv, "\0a"sv},
  };
  for (const auto& c : kCases) EXPECT_EQ(ascii_lower(c.input), c.lowered) << c.input;
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('\xC0'), '\xC0');
}

TEST(AsciiCompare, IgnoresAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  constexpr Case kCases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII, not folded
      {"k\xC3\xA9y", "K\xC3\xA9Y", true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiCompare, PrefixAndSuffixIgnoreCase) {
  struct Case {
    std::string_view text, part;
    bool starts, ends;
  };
  constexpr Case kCases[] = {
      {"<!DOCTYPE html>", "<!doctype", true, false},
      {"logo.PNG", ".png", false, true},
      {"a", "ab", false, false},  // a part longer than the text
      {"anything", "", true, true},
      {"", "", true, true},
      {"Aa", "aA", true, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(starts_with_ascii_ci(c.text, c.part), c.starts) << c.text << " / " << c.part;
    EXPECT_EQ(ends_with_ascii_ci(c.text, c.part), c.ends) << c.text << " / " << c.part;
  }
}

TEST(AsciiClasses, HexDigitsLettersDigitsAndSpace) {
  struct Case {
    char c;
    int hex;
    bool alpha, digit, space;
  };
  constexpr Case kCases[] = {
      {'0', 0, false, true, false},    {'9', 9, false, true, false},   {'a', 10, true, false, false},
      {'F', 15, true, false, false},   {'g', -1, true, false, false},  {'G', -1, true, false, false},
      {'/', -1, false, false, false},  {':', -1, false, false, false}, {'@', -1, false, false, false},
      {'`', -1, false, false, false},  {' ', -1, false, false, true},  {'\t', -1, false, false, true},
      {'\n', -1, false, false, true},  {'\r', -1, false, false, true}, {'\f', -1, false, false, true},
      {'\v', -1, false, false, false},  // not white space for HTML or URLs
      {'\xA0', -1, false, false, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(hex_digit_value(c.c), c.hex) << int(c.c);
    EXPECT_EQ(is_ascii_hex(c.c), c.hex >= 0) << int(c.c);
    EXPECT_EQ(is_ascii_alpha(c.c), c.alpha) << int(c.c);
    EXPECT_EQ(is_ascii_digit(c.c), c.digit) << int(c.c);
    EXPECT_EQ(is_ascii_space(c.c), c.space) << int(c.c);
  }
}

}  // namespace
}  // namespace vorlix::text
