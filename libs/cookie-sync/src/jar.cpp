// The cookie-set rules every sync step shares.

#include "vorlix/cookie_sync/jar.h"

#include <limits>
#include <map>
#include <optional>
#include <set>

#include "vorlix/json/member.h"

namespace vorlix::cookie_sync {

// --- Cookie sets ---

std::tuple<std::string, std::string, std::string> key(const CookieRecord& c) { return {c.domain, c.path, c.name}; }

// Matches cookies by domain, path and name. Added and changed entries carry the new version,
// removed ones the old. If before repeats an identity, the last one is compared. The indexes point
// into the arguments, so they are valid only during this call.
CookieDiff cookie_diff(const std::vector<CookieRecord>& before, const std::vector<CookieRecord>& after) {
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, const CookieRecord*> before_index, after_index;
  for (const auto& c : before) before_index[key(c)] = &c;
  for (const auto& c : after) after_index[key(c)] = &c;
  // Absent, zero and negative expiries all count as a session cookie, so going from -1 to no
  // expiry is not a change.
  auto expiry = [](const CookieRecord& c) -> std::optional<std::int64_t> {
    if (c.expires && *c.expires > 0) return c.expires;
    return std::nullopt;
  };
  CookieDiff diff;
  for (const auto& c : after) {
    auto it = before_index.find(key(c));
    if (it == before_index.end()) {
      diff.added.push_back(c);
      continue;
    }
    const auto& old = *it->second;
    // An absent http_only or secure equals false here, while same_site is compared as it stands,
    // so absent and set differ.
    if (old.value != c.value || expiry(old) != expiry(c) || old.http_only.value_or(false) != c.http_only.value_or(false) ||
        old.secure.value_or(false) != c.secure.value_or(false) || old.same_site != c.same_site) {
      diff.changed.push_back(c);
    }
  }
  for (const auto& c : before) {
    if (!after_index.contains(key(c))) diff.removed.push_back(c);
  }
  return diff;
}

bool diff_empty(const CookieDiff& d) { return d.added.empty() && d.changed.empty() && d.removed.empty(); }

namespace {

// A positive expiry truncated toward zero; values past the signed 64-bit range saturate
// (a browser may report any double, and a cast beyond the range is undefined).
std::optional<std::int64_t> positive_whole_seconds(const json::Json& number) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and
  // reading one above the signed maximum as int64 would turn it negative.
  if (number.is_number_unsigned()) {
    const auto v = number.get<std::uint64_t>();
    if (v == 0) return std::nullopt;
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
  }
  if (number.is_number_integer()) {
    const auto v = number.get<std::int64_t>();
    return v > 0 ? std::optional<std::int64_t>(v) : std::nullopt;
  }
  const double v = number.get<double>();
  if (!(v > 0)) return std::nullopt;  // NaN too
  // 2^63 is the first double past the range.
  if (v >= 9223372036854775808.0) return kMax;
  return static_cast<std::int64_t>(v);
}

}  // namespace

// Returns the records together with the number of partitioned cookies left out. Those are skipped
// because the identity used here has no partition, so two of them could collide. One unreadable
// element fails the whole set.
Result<std::pair<std::vector<CookieRecord>, std::size_t>> parse_cookies(const json::Json& cookies) {
  std::pair<std::vector<CookieRecord>, std::size_t> out{{}, 0};
  if (!cookies.is_array()) return vorlix::fail("Cookie格式异常");
  for (const auto& element : cookies) {
    if (element.is_object()) {
      if (element.contains("partitionKey") || json::true_member(element, "partitionKeyOpaque")) {
        ++out.second;
        continue;
      }
    }
    // Works on a copy because the input is const. Expiry becomes a whole number or null before the
    // record is read: 1700000000.9 gives 1700000000, and -1 gives null.
    json::Json copy = element;
    if (copy.is_object()) {
      auto expires = copy.find("expires");
      if (expires != copy.end() && expires->is_number()) {
        const auto whole = positive_whole_seconds(*expires);
        *expires = whole ? json::Json(*whole) : json::Json(nullptr);
      }
    }
    auto record = record_from_value(copy);
    if (!record) return vorlix::fail("Cookie格式异常");
    out.first.push_back(std::move(*record));
  }
  return out;
}

// Drops cookies that cannot survive a restore, so that the later comparison does not wait for
// them.
std::vector<CookieRecord> restorable_cookies(const std::vector<CookieRecord>& cookies, std::int64_t now_ms) {
  const std::int64_t now_s = now_ms / 1000;
  std::vector<CookieRecord> out;
  for (const auto& c : cookies) {
    // Browsers refuse SameSite=None without Secure; an absent secure flag counts as not set.
    if (c.same_site == SameSite::None && c.secure != true) continue;
    // An expiry equal to the current second is already over: at 1700000000999 ms, now_s is
    // 1700000000, so a cookie expiring at 1700000000 goes and one at 1700000001 stays. Zero or
    // negative expiries are kept as session cookies.
    if (c.expires && *c.expires >= 1 && now_s >= *c.expires) continue;
    out.push_back(c);
  }
  return out;
}

bool restored_matches(const std::vector<CookieRecord>& expected, const std::vector<CookieRecord>& actual) {
  // With equal sizes and no repeats on either side, finding each expected cookie also proves that
  // actual holds no extras. Only identity and value are compared, not expiry or flags.
  if (expected.size() != actual.size()) return false;
  // One to one: a jar that lacks a cookie must not pass because another cookie of the
  // same identity stood in twice, so either side repeating an identity never matches.
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, const std::string*> found;
  for (const auto& c : actual) {
    if (!found.emplace(key(c), &c.value).second) return false;
  }
  std::set<Key> seen;
  for (const auto& c : expected) {
    auto k = key(c);
    if (!seen.insert(k).second) return false;
    auto it = found.find(k);
    if (it == found.end() || *it->second != c.value) return false;
  }
  return true;
}

}  // namespace vorlix::cookie_sync
