#include "running_browsers.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "vorlix/browser_registry/state.h"
#include "vorlix/json/member.h"

namespace vorlix::desktop::running_browsers {

namespace {

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

void Table::insert(launch::BrowserInstanceInfo info) {
  std::lock_guard lock(mutex_);
  auto key = info.account_id;
  entries_.insert_or_assign(std::move(key), std::move(info));
}

bool Table::remove(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account_id);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::optional<launch::BrowserInstanceInfo> Table::get(std::string_view account_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<launch::BrowserInstanceInfo> Table::values() const {
  std::lock_guard lock(mutex_);
  std::vector<launch::BrowserInstanceInfo> out;
  out.reserve(entries_.size());
  for (const auto& [id, info] : entries_) out.push_back(info);
  return out;
}

void Table::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void Table::with_lock(const std::function<void(std::map<std::string, launch::BrowserInstanceInfo, std::less<>>&)>& fn) {
  std::lock_guard lock(mutex_);
  fn(entries_);
}

std::optional<launch::BrowserInstanceInfo> live_entry(std::string_view account_id, const json::Json& entry,
                                                      std::string_view default_launcher, const LivenessCheck& alive) {
  // The registry's own rule for its numbers: one that does not fit (a pid above
  // 2^32 - 1, a port above 65535) reads as absent, never as its low bits. An entry
  // that is no object has no pid.
  const auto state = browser_registry::browser_state_of(account_id, entry);
  if (state.pid == 0 || !alive(state.pid)) return std::nullopt;
  using browser_registry::Stored;
  launch::BrowserInstanceInfo info;
  info.account_id = std::string(account_id);
  if (state.profile_id_stored == Stored::typed) info.profile_id = state.profile_id;
  info.pid = state.pid;
  info.cdp_port = state.cdp_port;
  info.cdp_url = state.cdp_url;
  info.user_data_dir = "";
  info.started_at = now_seconds();
  info.status = "ready";
  info.launched_by = state.launched_by_stored == Stored::typed ? state.launched_by : std::string(default_launcher);
  return info;
}

std::vector<launch::BrowserInstanceInfo> list_running(Table& table, const LivenessCheck& alive) {
  std::vector<launch::BrowserInstanceInfo> out;
  table.with_lock([&](auto& entries) {
    const auto state = browser_registry::read_shared_state();
    entries.clear();
    for (const auto& [account, entry] : state) {
      if (auto info = live_entry(account, entry, "cli", alive)) entries.insert_or_assign(account, std::move(*info));
    }
    for (const auto& [id, info] : entries) out.push_back(info);
  });
  return out;
}

void sync_shared_state_on_startup(Table& table, const LivenessCheck& alive) {
  // No file, or one that does not read as a map: nothing to add and nothing to write
  // (the registry's own update would move an unreadable file aside).
  if (browser_registry::read_shared_state().empty()) return;
  table.with_lock([&](auto& entries) {
    // One read-modify-write under the registry lock: entries the command-line program
    // writes meanwhile are neither lost nor judged on a stale reading.
    auto pruned = browser_registry::update_shared_state([&](browser_registry::SharedState& state) {
      bool dropped = false;
      for (auto it = state.begin(); it != state.end();) {
        if (auto info = live_entry(it->first, it->second, "unknown", alive)) {
          entries.insert_or_assign(it->first, std::move(*info));
          ++it;
        } else {
          it = state.erase(it);
          dropped = true;
        }
      }
      return dropped;
    });
    if (!pruned) std::fputs(fmt::format("[browser_core] 启动清理失败: {}\n", pruned.error().message).c_str(), stderr);
  });
}

}  // namespace vorlix::desktop::running_browsers
