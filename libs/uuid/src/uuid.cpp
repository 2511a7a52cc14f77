/*
 * Reads bytes from getrandom and spells them as hex. random_hex and random_uuid both draw through
 * fill_random and share one digit table; random_hex passes the error code on, while random_uuid
 * reduces it to nullopt.
 */
#include "vorlix/uuid/uuid.h"

#include "vorlix/uuid/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace vorlix::uuid {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::expected<void, std::error_code> fill_random(std::span<unsigned char> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // A call may return fewer bytes than asked, so the next one resumes at `filled`.
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    // Zero bytes would loop forever and leave no errno to report.
    if (got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<std::string, std::error_code> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (auto filled = fill_random(raw); !filled) return std::unexpected(filled.error());
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> random_uuid() {
  std::array<unsigned char, 16> b{};
  if (!fill_random(b)) return std::nullopt;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10, so 0xFF turns into 0xBF and the digit is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace vorlix::uuid
