/*
 * Turns RFC 3339 text into Unix milliseconds and time points into UTC text, with no state shared
 * between the two. Parsing checks the fixed-width part by position, then the field ranges, then
 * moves one cursor over the optional fraction and the offset. The day count is computed only once
 * the whole text has been accepted.
 */
#include "vorlix/rfc3339/rfc3339.h"

#include <cctype>

#include <fmt/format.h>

namespace vorlix::rfc3339 {

std::optional<std::int64_t> unix_ms(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // Nineteen characters of date and time plus at least one for the offset; testing the size first
  // keeps the indexing in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       se = digits(17, 2);
  // Second 60 is accepted in any minute and rolls over: 23:59:60 gives the same result as 00:00:00
  // the next day.
  if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *se > 60) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*d > kDays[*mo - 1] + (*mo == 2 && leap ? 1 : 0)) return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t start = at;
    int scale = 100;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      // The scale runs 100, 10, 1, 0, so ".2509" adds 200 + 50 + 0 and later digits are consumed
      // without counting.
      if (scale > 0) millis += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::int64_t offset_min = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_min = (*oh * 60 + *om) * (s[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  const int yy = *y - (*mo <= 2 ? 1 : 0);
  // Rounds down for negative years: January of year 0 has yy -1, giving era -1 and yoe 399.
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(yy - era * 400);
  // Counting months from March puts the leap day last: 1 May is month 2, (306 + 2) / 5 = 61 days
  // in.
  const unsigned doy = (153 * static_cast<unsigned>(*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(*d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
  // Local time is ahead of UTC for a positive offset, so it is subtracted: 14:07+01:00 is 13:07
  // UTC.
  const std::int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se - offset_min * 60;
  return secs * 1000 + millis;
}

std::string utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(at.time_since_epoch());
  // Flooring keeps the fraction non-negative before 1970: -1 ms becomes second -1 plus 999,000,000
  // ns.
  auto secs = floor<seconds>(ns);
  const auto frac = (ns - secs).count();
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day date{sys_days(days)};
  const hh_mm_ss<seconds> time{secs - days};
  std::string fraction;
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      fraction = fmt::format(".{:06}", frac / 1'000);
    } else {
      fraction = fmt::format(".{:09}", frac);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), fraction);
}

}  // namespace vorlix::rfc3339
