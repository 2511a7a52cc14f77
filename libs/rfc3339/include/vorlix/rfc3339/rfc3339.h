#pragma once
// RFC 3339 date-times, as the cloud writes and reads them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::rfc3339 {

// "2024-03-05T14:07:00.250+01:00" (or "Z", "t", a space for the "T"; any number of fraction
// digits, cut to milliseconds) as milliseconds since the Unix epoch. Nothing for anything
// else, an impossible date or time included.
std::optional<std::int64_t> unix_ms(std::string_view text);

// `at` in UTC with the offset "+00:00" and 0, 3, 6 or 9 fraction digits, as few as the
// value needs ("2024-03-05T14:07:00.001500+00:00").
std::string utc(std::chrono::system_clock::time_point at);

}  // namespace vorlix::rfc3339
