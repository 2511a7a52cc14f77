/*
 * Encodes byte by byte as the given PercentSet asks, and decodes in a single pass over the text.
 */
#include "vorlix/text/percent.h"

#include "vorlix/text/ascii.h"

namespace vorlix::text {

void append_percent_encoded(std::string& out, char c, const PercentSet& set) {
  // A plain char may be signed, and a negative value must not reach the shift and the table index.
  // For '/', 0x2F, the digits are kHex[2] and kHex[15], giving "%2F".
  const auto byte = static_cast<unsigned char>(c);
  if (!set.escapes(byte)) {
    out.push_back(c);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

std::string percent_encode(std::string_view text, const PercentSet& set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) append_percent_encoded(out, c, set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      // With the loop's own step this passes all three bytes. Decoded bytes are not looked at
      // again, so "%2541" becomes "%41".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace vorlix::text
