#include "nonce.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vorlix::embedded_assets::detail {

Result<std::string> fresh_nonce() {
  unsigned char bytes[sizeof(std::uint64_t)];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("nonce: " + os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof value);
  return std::to_string(value);
}

}  // namespace vorlix::embedded_assets::detail
