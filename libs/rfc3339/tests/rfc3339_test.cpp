/*
 * Checks the text form of UTC times in both directions: `utc` writes a time point, and `unix_ms`
 * reads text into milliseconds since the epoch or gives nullopt when it refuses. Both tests build
 * the expected instant from chrono calendar types, so neither function is checked against the
 * other.
 */
#include "vorlix/rfc3339/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace vorlix::rfc3339 {
namespace {

using namespace std::chrono;
using std::nullopt;

TEST(Utc, WritesAsFewFractionDigitsAsTheValueNeeds) {
  const auto base = sys_days(2024y / 3 / 5) + 14h + 7min;
  EXPECT_EQ(utc(base), "2024-03-05T14:07:00+00:00");
  EXPECT_EQ(utc(time_point_cast<system_clock::duration>(base + 250ms)), "2024-03-05T14:07:00.250+00:00");
  // The fraction grows three digits at a time: 1500us is 1.5ms, too fine for milliseconds, so it
  // prints as .001500 and not .0015.
  EXPECT_EQ(utc(time_point_cast<system_clock::duration>(base + 1500us)), "2024-03-05T14:07:00.001500+00:00");
  EXPECT_EQ(utc(time_point_cast<system_clock::duration>(base + 7ns)), "2024-03-05T14:07:00.000000007+00:00");
}

TEST(UnixMs, ReadsOffsetsAndFractionsAndRefusesImpossibleTimes) {
  const std::int64_t at = duration_cast<milliseconds>((sys_days(2024y / 3 / 5) + 14h + 7min).time_since_epoch()).count();
  struct Case {
    const char* text;
    // The epoch itself reads as 0, so a refusal has to be nullopt and not a number.
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"2024-03-05T14:07:00Z", at},
      {"2024-03-05t14:07:00z", at},
      {"2024-03-05 14:07:00+00:00", at},
      {"2024-03-05T15:37:00+01:30", at},
      {"2024-03-05T12:07:00-02:00", at},
      {"2024-03-05T14:07:00.25Z", at + 250},
      {"2024-03-05T14:07:00.123456789Z", at + 123},
      {"2024-03-05T14:07:00+00:00", at},
      {"2024-02-29T00:00:00Z", duration_cast<milliseconds>(sys_days(2024y / 2 / 29).time_since_epoch()).count()},
      {"1970-01-01T00:00:00Z", 0},
      {"2023-02-29T00:00:00Z", nullopt},
      {"2024-13-05T14:07:00Z", nullopt},
      {"2024-03-05T24:07:00Z", nullopt},
      {"2024-03-05T14:07:00", nullopt},
      {"2024-03-05T14:07:00.Z", nullopt},
      {"2024-03-05T14:07:00+0100", nullopt},
      {"2024-03-05T14:07:00Z junk", nullopt},
      {"", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_ms(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace vorlix::rfc3339
