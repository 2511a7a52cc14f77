// Domains another account uses inside this account's browser (an attached account's
// sign-in): their cookies are left out of this account's uploads while the hold lasts,
// and a removal another writer made in the cloud is folded into the baseline.

#include <algorithm>

#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/url/url.h"

namespace vorlix::sync_engine {

namespace asio = boost::asio;

namespace {

std::string host_of(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  std::string out(domain);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool under(const std::string& host, const std::vector<std::string>& domains) {
  return std::ranges::any_of(domains, [&](const std::string& d) { return url::host_within(host, d); });
}

}  // namespace

std::uint64_t Coordinator::hold_back_domains(std::vector<std::string> domains) {
  for (auto& d : domains) d = host_of(d);
  std::lock_guard lock(held_mutex_);
  const auto id = next_hold_++;
  held_.emplace(id, std::move(domains));
  return id;
}

void Coordinator::release_domains(std::uint64_t hold) {
  std::lock_guard lock(held_mutex_);
  held_.erase(hold);
}

std::optional<std::uint64_t> Coordinator::hold_free_mark() const {
  std::lock_guard lock(held_mutex_);
  if (!held_.empty()) return std::nullopt;
  return next_hold_;
}

std::vector<cookie_sync::CookieRecord> Coordinator::without_held_back(const std::vector<cookie_sync::CookieRecord>& jar,
                                                         const std::vector<cookie_sync::CookieRecord>& baseline) const {
  std::vector<std::string> domains;
  {
    std::lock_guard lock(held_mutex_);
    for (const auto& [id, list] : held_) domains.insert(domains.end(), list.begin(), list.end());
  }
  if (domains.empty()) return jar;
  std::vector<cookie_sync::CookieRecord> out;
  out.reserve(jar.size());
  for (const auto& c : jar) {
    if (!under(host_of(c.domain), domains)) out.push_back(c);
  }
  for (const auto& c : baseline) {
    if (under(host_of(c.domain), domains)) out.push_back(c);
  }
  return out;
}

asio::awaitable<Result<std::int64_t>> Coordinator::remove_in_cloud(CloudPatch patch,
                                                                    std::vector<cookie_sync::CookieRecord> removed) {
  auto self = shared_from_this();
  auto guard = co_await baseline_mutex_.lock();
  // Only a coordinator whose baseline is the cloud's confirmed state can vouch for the
  // version; an unconfirmed upload would be re-sent against the old one.
  std::optional<std::int64_t> expected;
  if (!is_closed() && !temporary_ && !local_mode() && restore_confirmed() && !pending_upload()) {
    expected = status().version;
  }
  auto version = co_await patch(expected);
  if (!version || !expected) co_return version;
  std::erase_if(baseline_, [&](const cookie_sync::CookieRecord& c) {
    return std::any_of(removed.begin(), removed.end(), [&](const cookie_sync::CookieRecord& r) { return cookie_sync::key(r) == cookie_sync::key(c); });
  });
  idle_jar_.reset();
  std::lock_guard lock(status_mutex_);
  status_.version = *version;
  status_.cookie_count = baseline_.size();
  status_.updated_at = env_.clock->now_ms();
  co_return version;
}

}  // namespace vorlix::sync_engine
