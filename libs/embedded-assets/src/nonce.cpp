/*
 * Turns eight random bytes into a decimal string of 1 to 20 digits and passes a failed draw on as
 * an error.
 */
#include "nonce.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "vorlix/uuid/random.h"

namespace vorlix::embedded_assets::detail {

Result<std::string> fresh_nonce() {
  std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
  if (auto filled = uuid::fill_random(bytes); !filled) return fail("nonce: " + os_error_text(filled.error().value()));
  std::uint64_t value;
  // memcpy avoids the alignment and aliasing trouble of a pointer cast.
  std::memcpy(&value, bytes.data(), sizeof value);
  return std::to_string(value);
}

}  // namespace vorlix::embedded_assets::detail
