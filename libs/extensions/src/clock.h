#pragma once
// Wall-clock texts and stamps shared by the installer and the archives.

#include <cstdint>
#include <string>

namespace vorlix::extensions::detail {

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_millis();

// Now in UTC as RFC 3339 with the offset "+00:00" and the fraction of a second when
// it is not zero ("2024-05-01T10:00:00.123456789+00:00").
std::string rfc3339_now();

}  // namespace vorlix::extensions::detail
