// RFC 2822 dates as they appear in mail (day name optional, seconds optional, two- and
// three-digit years, obsolete zone names, comments) written as RFC 3339.

#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vorlix/mail_pull/parse.h"
#include "vorlix/text/ascii.h"

namespace vorlix::mail_pull {
namespace {

// The value without comments: "(...)" with nesting, replaced by a blank.
std::optional<std::string> without_comments(std::string_view value) {
  // Text is kept only at depth 0, and the blank left by a closed comment keeps its neighbours
  // apart: "1(x)Jan" becomes "1 Jan". A stray ")" or an unclosed "(" gives nothing.
  std::string out;
  int depth = 0;
  for (char c : value) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) out += ' ';
    } else if (depth == 0) {
      out += c;
    }
  }
  if (depth != 0) return std::nullopt;
  return out;
}

// Reads the cleaned date from left to right. Each reading method skips blanks first, so tokens may
// have any blanks or none between them, and a failed read consumes nothing but those blanks.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r' ||
                                    text_[pos_] == '\n')) {
      ++pos_;
    }
  }
  bool at_end() {
    skip_space();
    return pos_ == text_.size();
  }
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Up to `max` digits; their count in `count`.
  std::optional<int> number(int max, int* count = nullptr) {
    // Stops after `max` digits and leaves the rest unread, so "2024" read with max 2 gives 20. The
    // digit count lets callers tell "5" from "05".
    skip_space();
    int value = 0, n = 0;
    while (pos_ < text_.size() && n < max && text::is_ascii_digit(text_[pos_])) {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n == 0) return std::nullopt;
    if (count) *count = n;
    return value;
  }
  std::string word() {
    skip_space();
    // Lower-cased so that it compares directly with the tables and zone names below; empty when no
    // letter follows.
    std::string out;
    while (pos_ < text_.size() && text::is_ascii_alpha(text_[pos_])) out += text::ascii_lower(text_[pos_++]);
    return out;
  }
  std::optional<char> peek() {
    skip_space();
    if (pos_ == text_.size()) return std::nullopt;
    return text_[pos_];
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

int days_in_month(int year, int month) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year and 1900 is not. The month must be 1 to 12, since it indexes the table.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDaysIn[month - 1];
}

// Minutes east of UTC for a zone name; nothing for a name that is not one.
std::optional<int> named_zone(const std::string& name) {
  // Expects the lower-case form that Scanner::word returns. An empty name matches nothing.
  if (name == "ut" || name == "utc" || name == "gmt" || name == "z") return 0;
  if (name == "est") return -5 * 60;
  if (name == "edt") return -4 * 60;
  if (name == "cst") return -6 * 60;
  if (name == "cdt") return -5 * 60;
  if (name == "mst") return -7 * 60;
  if (name == "mdt") return -6 * 60;
  if (name == "pst") return -8 * 60;
  if (name == "pdt") return -7 * 60;
  // Military zones were defined with the wrong sign; RFC 5322 reads them as unknown (-0000).
  if (name.size() == 1 && name != "j") return 0;
  return std::nullopt;
}

}  // namespace

// Checks each part in order and gives nothing at the first that does not fit. The local time is
// kept and its offset written beside it, without conversion to UTC: "Mon, 1 Jan 24 09:05 EST"
// becomes "2024-01-01T09:05:00-05:00".
std::optional<std::string> rfc2822_to_rfc3339(std::string_view value) {
  auto cleaned = without_comments(value);
  if (!cleaned) return std::nullopt;
  Scanner s(*cleaned);

  // Optional day name, which must be followed by a comma.
  if (auto c = s.peek(); c && text::is_ascii_alpha(*c)) {
    // The name must be a known day, but it is not compared with the date itself.
    const auto day_name = s.word();
    bool known = false;
    for (auto d : kDays) known = known || day_name == d;
    if (!known || !s.take(',')) return std::nullopt;
  }
  const auto day = s.number(2);
  const auto month_name = s.word();
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (month_name == kMonths[i]) month = static_cast<int>(i) + 1;
  }
  int year_digits = 0;
  auto year = s.number(4, &year_digits);
  // Month 0 means no name matched; it has to be refused before days_in_month uses it as an index.
  if (!day || month == 0 || !year || year_digits < 2) return std::nullopt;
  // Two-digit years split at 50: 49 is 2049 and 50 is 1950.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  // Three digits count from 1900, so 104 is 2004.
  if (year_digits == 3) *year += 1900;
  if (*day < 1 || *day > days_in_month(*year, month)) return std::nullopt;

  int digits = 0;
  const auto hour = s.number(2, &digits);
  if (!hour || digits != 2 || !s.take(':')) return std::nullopt;
  const auto minute = s.number(2, &digits);
  if (!minute || digits != 2) return std::nullopt;
  int second = 0;
  if (s.take(':')) {
    auto sec = s.number(2, &digits);
    if (!sec || digits != 2) return std::nullopt;
    second = *sec;
  }
  // Second 60 is allowed for a leap second. Negative values cannot occur, as number() reads digits
  // only.
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;

  int offset = 0;
  const auto sign = s.peek();
  if (sign == '+' || sign == '-') {
    s.take(*sign);
    auto zone = s.number(4, &digits);
    if (!zone || digits != 4) return std::nullopt;
    // "+0530" is read as 530, which splits into 5 hours and 30 minutes, an offset of 330.
    const int hh = *zone / 100, mm = *zone % 100;
    if (hh > 23 || mm > 59) return std::nullopt;
    offset = (hh * 60 + mm) * (*sign == '-' ? -1 : 1);
  } else {
    // A date without a zone ends up here with an empty word and is refused.
    auto zone = named_zone(s.word());
    if (!zone) return std::nullopt;
    offset = *zone;
  }
  // Text left over after the zone makes the whole date unreadable.
  if (!s.at_end()) return std::nullopt;

  // The sign is split off so that division works on a positive number: -210 gives "-03:30". An
  // offset of 0, "-0000" included, is written "+00:00".
  const char zone_sign = offset < 0 ? '-' : '+';
  const int magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", *year, month, *day, *hour, *minute, second,
                     zone_sign, magnitude / 60, magnitude % 60);
}


}  // namespace vorlix::mail_pull
