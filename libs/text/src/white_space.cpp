/*
 * Trims and splits by walking the text one decoded character at a time. The results are views into
 * the caller's text, so nothing is copied and that text must outlive them.
 */
#include "vorlix/text/white_space.h"

#include "vorlix/text/utf8.h"

namespace vorlix::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Length of the whitespace character at the start of `text`, 0 when there is none.
std::size_t space_at(std::string_view text) {
  auto decoded = text::decode_utf8(text);
  // A decoded character is at least one byte long, so 0 is free to mean none.
  return decoded && is_white_space(decoded->code_point) ? decoded->length : 0;
}

// Byte length of the character at `pos` (1 for a byte that starts no valid sequence).
std::size_t char_at(std::string_view text, std::size_t pos) {
  auto decoded = text::decode_utf8(text.substr(pos));
  return decoded ? decoded->length : 1;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const auto n = space_at(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  // The end of the last character that is not whitespace. The walk goes forward so that each step
  // starts on a character boundary: for "a b " keep goes 1, then 3, and the last blank is cut off.
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto space = space_at(text.substr(pos));
    const auto n = space ? space : char_at(text, pos);
    pos += n;
    if (!space) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view take_piece(std::string_view& rest) {
  rest = trim_start(rest);
  std::size_t pos = 0;
  while (pos < rest.size() && space_at(rest.substr(pos)) == 0) pos += char_at(rest, pos);
  const auto piece = rest.substr(0, pos);
  rest.remove_prefix(pos);
  return piece;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  // text is this function's own copy of the view, so take_piece can use it up; an empty piece
  // means only whitespace, or nothing, was left.
  for (auto piece = take_piece(text); !piece.empty(); piece = take_piece(text)) pieces.push_back(piece);
  return pieces;
}

}  // namespace vorlix::text
