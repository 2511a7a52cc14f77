#include "vorlix/text/utf8.h"

namespace vorlix::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Continuation bytes a lead byte needs, and the range its first continuation byte must
// fall in: the narrowed ranges are what rule out overlong forms, surrogates and code
// points above U+10FFFF.
struct Lead {
  std::size_t continuations;
  unsigned char first_low, first_high;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

bool fits(unsigned char c, std::size_t index, const Lead& lead) {
  const unsigned char low = index == 0 ? lead.first_low : 0x80;
  const unsigned char high = index == 0 ? lead.first_high : 0xBF;
  return c >= low && c <= high;
}

}  // namespace

std::optional<Utf8Char> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto b = static_cast<unsigned char>(text[0]);
  if (b < 0x80) return Utf8Char{b, 1};
  const Lead lead = lead_of(b);
  if (lead.continuations == 0 || text.size() <= lead.continuations) return std::nullopt;
  // The lead byte keeps 5, 4 or 3 payload bits for 1, 2 or 3 continuation bytes.
  char32_t code_point = b & (0x3F >> lead.continuations);
  for (std::size_t k = 0; k < lead.continuations; ++k) {
    const auto c = static_cast<unsigned char>(text[k + 1]);
    if (!fits(c, k, lead)) return std::nullopt;
    code_point = (code_point << 6) | (c & 0x3F);
  }
  return Utf8Char{code_point, lead.continuations + 1};
}

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_utf8(text);
    if (!decoded) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  // Two passes, the size first: the text is allocated once at its size, never grown by
  // doubling (a large message of bytes that are not UTF-8 triples in size).
  auto each = [bytes](auto&& on_valid, auto&& on_replaced) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      if (b < 0x80) {
        on_valid(bytes.substr(i, 1));
        ++i;
        continue;
      }
      const Lead lead = lead_of(b);
      // The lead byte and as many continuation bytes as fit form one subsequence; the
      // first byte that does not fit starts the next one.
      std::size_t j = i + 1;
      std::size_t seen = 0;
      for (; seen < lead.continuations && j < bytes.size(); ++seen, ++j) {
        if (!fits(static_cast<unsigned char>(bytes[j]), seen, lead)) break;
      }
      if (lead.continuations > 0 && seen == lead.continuations) {
        on_valid(bytes.substr(i, j - i));
      } else {
        on_replaced();
      }
      i = j;
    }
  };
  std::size_t size = 0;
  each([&size](std::string_view piece) { size += piece.size(); }, [&size] { size += kReplacement.size(); });
  std::string out;
  out.reserve(size);
  each([&out](std::string_view piece) { out.append(piece); }, [&out] { out.append(kReplacement); });
  return out;
}

}  // namespace vorlix::text
