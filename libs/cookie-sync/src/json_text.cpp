/*
 * Appends JSON strings, integers and doubles to a buffer the caller owns, leaving what is already
 * there untouched. Strings are copied in runs broken only by bytes that need an escape; other
 * bytes, UTF-8 included, pass through unchecked. Doubles are laid out from their shortest digits,
 * with append_int writing the exponent.
 */
#include "json_text.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace vorlix::cookie_sync::detail {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight plain bytes at a time: none below 0x20, no quote, no backslash.
    while (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
      // Nonzero exactly when some byte of v is zero. XOR with a repeated quote or backslash turns
      // a matching byte into zero, so the same test finds both.
      auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
      if ((((word - kOnes * 0x20) & ~word & kHighs) | has_zero(word ^ (kOnes * '"')) |
           has_zero(word ^ (kOnes * '\\'))) != 0) {
        break;
      }
      i += 8;
    }
    // The skip above can land exactly on the end, where text[i] would read past the view.
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes before this one, then restarts the run after it. For ab"c, ab is
    // copied at the quote and c by the append after the loop.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_int(std::string& out, std::int64_t value) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void append_double(std::string& out, double value) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest round-trip digits, then laid out by the decimal point's position.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and exp10 is 3, so k is -1 and kk is 4: the point goes after
  // the fourth digit.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // the decimal point's position within the digits
  // Whole numbers keep a .0 so they still read as doubles. 1e15 has kk 16 and is written out in
  // full; 1e16 has kk 17 and becomes 1e16. At the small end 0.00001 stays plain, while 0.000001
  // becomes 1e-6.
  if (k >= 0 && kk <= 16) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_int(out, kk - 1);
  }
}

}  // namespace vorlix::cookie_sync::detail
