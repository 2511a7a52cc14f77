/*
 * Answers who owns a token and whether it is still fresh from its payload alone. Both questions go
 * through payload_of, which cuts out the piece, decodes it strictly and parses it; a failure at
 * any stage ends as no owner or not fresh.
 */
#include "vorlix/jwt/claims.h"

#include <array>
#include <cstdint>
#include <limits>

#include "vorlix/json/member.h"

namespace vorlix::jwt {
namespace {

// Characters outside the alphabet keep -1, '=' among them, which is how padding gets refused.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) t['A' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 26; ++i) t['a' + i] = static_cast<std::int8_t>(26 + i);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t['-'] = 62;
  t['_'] = 63;
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  // The unsigned type keeps bytes from 0x80 up from becoming negative table indexes.
  for (unsigned char c : text) {
    const int v = kTable[c];
    if (v < 0) return std::nullopt;
    // Old bits are never cleared: at most 12 low bits matter, and the rest shift out of the top.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<json::Json> payload_of(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  const auto piece = rest.substr(0, rest.find('.'));
  auto bytes = decode_base64url(piece);
  if (!bytes) return std::nullopt;
  // A repeated claim takes its last value here, where the parser's default would refuse the text.
  auto value = json::parse(*bytes, {.duplicates = json::Duplicates::last_wins});
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> owner_of(std::string_view token) {
  auto payload = payload_of(token);
  if (!payload) return std::nullopt;
  auto subject = json::text_member(*payload, "sub");
  if (!subject || subject->empty()) return std::nullopt;
  return *subject + ":" + json::text_member(*payload, "organization_id").value_or("");
}

bool fresh_at(std::string_view token, std::int64_t now_ms) {
  auto payload = payload_of(token);
  if (!payload) return false;
  // No signed 64-bit expiry is not a time this side can compare.
  const auto exp = json::i64_member(*payload, "exp");
  if (!exp) return false;
  // Dividing first leaves room for the added 30: at 1999 ms now_s is 1, so an exp of 31 is stale
  // and 32 is fresh.
  const std::int64_t now_s = now_ms < 0 ? 0 : now_ms / 1000;
  return *exp > now_s + 30;
}

}  // namespace vorlix::jwt
