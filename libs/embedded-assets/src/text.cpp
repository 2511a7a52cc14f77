/*
 * Decodes percent escapes, replaces invalid UTF-8 and compares ASCII text without regard to case.
 * The functions look at bytes directly and use no locale, so bytes above 0x7F are never folded or
 * taken for white space.
 */
#include "text.h"

#include <algorithm>

namespace vorlix::embedded_assets::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Continuation bytes a lead byte needs, and the range its first continuation byte must fall in
// (which rules out overlong forms, surrogates and code points above U+10FFFF).
struct Lead {
  int continuations;
  unsigned char first_low, first_high;
};

Lead lead_of(unsigned char b) {
  // C0 and C1 are left out because they could only begin overlong forms.
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  // ED must be tested before the range below that contains it. Its limit of 9F shuts out
  // surrogates, which start at ED A0 80.
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  // Continuation bytes, C0, C1 and F5 upwards cannot lead a sequence.
  return {0, 0, 0};
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" is copied as is. Decoding runs once:
    // "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const Lead lead = lead_of(b);
    std::size_t j = i + 1;
    int seen = 0;
    for (; seen < lead.continuations && j < bytes.size(); ++seen, ++j) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      const unsigned char low = seen == 0 ? lead.first_low : 0x80;
      const unsigned char high = seen == 0 ? lead.first_high : 0xBF;
      if (c < low || c > high) break;
    }
    if (lead.continuations > 0 && seen == lead.continuations) {
      out.append(bytes.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    // j stops at the byte that broke the sequence, which is then examined afresh: E2 82 'z' gives
    // one replacement and keeps the 'z'.
    i = j;
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace vorlix::embedded_assets::detail
