/*
 * Reads the system clock for both the millisecond stamp and the text, so neither is monotonic:
 * setting the clock back makes a later call return an earlier time.
 */
#include "clock.h"

#include <chrono>
#include <ctime>

#include "vorlix/rfc3339/rfc3339.h"

namespace vorlix::extensions::detail {

std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string rfc3339_now() { return rfc3339::utc(std::chrono::system_clock::now()); }

}  // namespace vorlix::extensions::detail
