/*
 * Builds the quoted text from front to back: decode_utf8 tells a character from a stray byte, and
 * each turn of the loop removes what it has just written out.
 */
#include "vorlix/text/debug_quoted.h"

#include <cstdint>

#include "vorlix/text/utf8.h"

namespace vorlix::text {
namespace {

// Characters a log line should not carry raw: controls and the invisible separators.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) || c == 0x2028 ||
         c == 0x2029 || c == 0xFEFF;
}

// Puts each digit in front of the ones before it, so 0xAD gives "ad" with no leading zeros; the
// do-while makes zero come out as "0".
std::string hex(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto d = decode_utf8(text);
    if (!d) {
      out += "\\x" + std::string(static_cast<unsigned char>(text[0]) < 0x10 ? "0" : "") +
             hex(static_cast<unsigned char>(text[0]));
      // Only one byte is dropped, so decoding starts afresh at the next one: a cut-off E2 82 is
      // written as \xe2\x82.
      text.remove_prefix(1);
      continue;
    }
    char32_t c = d->code_point;
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (needs_escape(c)) {
          out += "\\u{" + hex(static_cast<std::uint32_t>(c)) + "}";
        } else {
          out.append(text.substr(0, d->length));
        }
    }
    text.remove_prefix(d->length);
  }
  out += '"';
  return out;
}

}  // namespace vorlix::text
