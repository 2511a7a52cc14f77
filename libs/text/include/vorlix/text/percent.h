#pragma once
// Percent coding ("%2F"). Each context names the bytes it escapes as a PercentSet; the
// escapes are written with upper-case hex digits.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorlix::text {

// The bytes a context escapes. Every set escapes the controls below 0x20, DEL and all
// bytes above 0x7E; a set adds printable ASCII characters to that.
class PercentSet {
 public:
  constexpr PercentSet() = default;

  // This set with each of `chars` escaped as well.
  constexpr PercentSet plus(std::string_view chars) const {
    PercentSet out = *this;
    for (char c : chars) out.add(static_cast<unsigned char>(c));
    return out;
  }

  // Everything but the unreserved characters (ASCII letters, digits, '-', '.', '_', '~'),
  // so the text stays one path segment or query value, whatever it holds.
  static constexpr PercentSet all_but_unreserved() {
    PercentSet out;
    for (unsigned c = 0x20; c < 0x7F; ++c) {
      const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~';
      if (!unreserved) out.add(static_cast<unsigned char>(c));
    }
    return out;
  }

  constexpr bool escapes(unsigned char c) const {
    if (c < 0x20 || c > 0x7E) return true;
    return ((bits_[c / 64] >> (c % 64)) & 1u) != 0;
  }

 private:
  constexpr void add(unsigned char c) {
    if (c < 0x80) bits_[c / 64] |= std::uint64_t{1} << (c % 64);
  }
  std::uint64_t bits_[2] = {0, 0};
};

void append_percent_encoded(std::string& out, char c, const PercentSet& set);
std::string percent_encode(std::string_view text, const PercentSet& set);

// Decodes each "%XX" (hex digits of either case) to its byte; a '%' not followed by two
// hex digits is kept as written. '+' stays '+'.
std::string percent_decode(std::string_view text);

}  // namespace vorlix::text
