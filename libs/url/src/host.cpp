/*
 * Turns the host text of a URL into one canonical spelling or refuses it. Bracketed text is read
 * as IPv6; other hosts of non-special schemes are only checked and escaped. For special schemes
 * the steps build on each other: percent-decode, convert non-ASCII names with libidn2, lower-case,
 * reject forbidden characters, and only then decide between IPv4 and a plain name. An empty
 * optional from a step makes the whole host invalid.
 */
#include "host.h"

#include <idn2.h>

#include <algorithm>

#include <boost/url/ipv6_address.hpp>

#include <array>
#include <cstdint>
#include <vector>

#include "encode_sets.h"
#include "vorlix/text/ascii.h"
#include "vorlix/text/percent.h"

namespace vorlix::url::detail {

using text::ascii_lower;
using text::is_ascii_digit;
using text::is_ascii_hex;

namespace {

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to the decoded name, so a '%' still present belongs to a broken escape or came from
// "%25"; either way the host is refused.
bool is_forbidden_domain_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || byte < 0x20 || c == '%' || byte == 0x7f;
}

// Keeps empty parts, so "1.2." gives "1", "2" and "". The result has at least one element, which
// callers rely on when they call back().
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One dotted part of an IPv4 address: decimal, "0x" hex or leading-zero octal.
// Values past 2^32 are reported as 2^32 + 1 so callers refuse them without overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kTooBig = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Catches 8 and 9 in an octal part: "08" is no number, "010" is 8.
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Clamping after each digit keeps the next product far below 2^64, however long the part is.
    if (value > kTooBig) value = kTooBig;
  }
  return value;
}

// A host whose last label looks numeric is an IPv4 address or nothing at all.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_ascii_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills every byte the earlier parts left over.
  const auto spare_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * spare_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// Browsers print IPv6 in lower-case hex and shorten the first longest run of two or more zero groups.
std::optional<std::string> parse_ipv6(std::string_view inner) {
  auto parsed = boost::urls::parse_ipv6_address(boost::urls::string_view(inner.data(), inner.size()));
  if (!parsed) return std::nullopt;
  const auto bytes = parsed->to_bytes();
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];

  // best_len starts at 1 so that a single zero group is not shortened, and the strict > below
  // keeps the first of equal runs. If no run qualifies, best_start stays 8, an index the output
  // loop does not reach.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The group before the run has already written its ':', so one more completes "::"; at index
      // 0 both are needed. Groups 2001, db8, five zeros and 1 give "[2001:db8::1]".
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is written even when it is 0, so 0x0db8
      // gives "db8" and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// UTS #46 processing with the URL Standard's choices: non-transitional, no STD3 rules,
// input normalised to NFC. Fails on names UTS #46 refuses (and on bytes that are not
// UTF-8).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  char* out = nullptr;
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) {
    idn2_free(out);
    return std::nullopt;
  }
  // The library allocated out, so the text is copied before idn2_free releases it.
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_char(c)) return std::nullopt;
  }
  return text::percent_encode(input, kC0ControlSet);
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) return parse_opaque_host(input);

  std::string domain = text::percent_decode(input);
  if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    // An internationalised name becomes its ASCII (punycode) form, as browsers make it.
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    domain = std::move(*ascii);
  }
  for (char& c : domain) c = ascii_lower(c);
  if (domain.empty()) return std::nullopt;
  // Checked after decoding, so "a%2Fb" is refused for its '/'.
  for (char c : domain) {
    if (is_forbidden_domain_char(c)) return std::nullopt;
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace vorlix::url::detail
