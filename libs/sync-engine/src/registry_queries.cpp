// How the rest of the app reaches a coordinator: by profile, by account, by owner.
// Each look-up holds the registry's lock only for the look-up itself; a coordinator's
// status lock may be taken under it, nothing else.

#include "registry_core.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/log/log.h"


namespace vorlix::sync_engine {

namespace {
constexpr char kNoInstance[] = "该账号没有已验证的浏览器实例，请重新启动";
constexpr char kRefused[] = "账号浏览器已关闭或会话校验未通过，请重新启动";
constexpr char kUnconfirmed[] = "账号浏览器实例未确认，请重新启动";
constexpr char kLocalWarning[] = "浏览器已打开，云同步暂停；本地会话已保留，可继续使用";
constexpr char kNoSyncTask[] = "该账号暂无可用同步任务，请重新启动浏览器";
}  // namespace

// Entries are keyed by account, so a profile is found by scanning them. Several accounts may share
// one profile: with one coordinator closed and another still open on it, the answer stays true
// until the last one closes.
bool Registry::owns_profile(std::string_view profile_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, co] : entries_) {
    if (co->profile_id() == profile_id && !co->is_closed()) return true;
  }
  return false;
}

// Wakes every coordinator on the profile, closed ones included, since two accounts can share it.
// The wake happens under the registry's lock.
void Registry::notify_profile(std::string_view profile_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, co] : entries_) {
    if (co->profile_id() == profile_id) co->wake();
  }
}

// A closed coordinator still answers with its owner for as long as its entry stays in the map.
std::optional<std::string> Registry::owner_for_account(std::string_view account_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second->owner();
}

// The checks run from caller to account to session to instance, and the first that fails picks the
// refusal kind. An unreadable token is therefore reported as signed out even when the account is
// unknown too.
std::expected<cdp::BrowserInstance, InstanceRefusal> Registry::bound_instance_for(std::string_view account_id,
                                                                                 std::string_view token,
                                                                                 bool allow_local) const {
  using Kind = InstanceRefusal::Kind;
  auto refuse = [](Kind kind, std::string text) { return std::unexpected(InstanceRefusal{kind, std::move(text)}); };
  auto caller = owner_of(token);
  if (!caller) return refuse(Kind::signed_out, "登录身份无法确认，请重新登录客户端");
  auto co = find(account_id);  // the registry is released before the coordinator is read
  if (!co) return refuse(Kind::no_instance, kNoInstance);
  // A temporary browser has no snapshot to confirm, so it passes without one. Others need
  // confirm_snapshot to have succeeded, or local mode together with a caller that accepts it.
  const bool usable = co->temporary() || co->restore_confirmed() || (allow_local && co->local_mode());
  if (co->owner() != *caller || co->is_closed() || co->is_revoked() || !usable) return refuse(Kind::refused, kRefused);
  // A usable coordinator may still have nothing bound, such as a temporary one before its browser
  // is attached.
  auto instance = co->instance_copy();
  if (!instance) return refuse(Kind::unconfirmed, kUnconfirmed);
  return std::move(*instance);
}

void Registry::assistance_state(std::string_view account_id, std::string_view state,
                                std::optional<std::string_view> reason) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account_id);
  if (it == entries_.end()) return;
  it->second->set_assistance(state, reason);  // registry, then status: the allowed order
}

std::optional<std::string> Registry::local_browser_warning(std::string_view account_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account_id);
  if (it == entries_.end() || !it->second->local_mode()) return std::nullopt;
  return std::string(kLocalWarning);
}

// Closed coordinators are listed as well, because only the owner is compared.
std::vector<SyncStatus> Registry::statuses(std::string_view owner) const {
  std::lock_guard lock(mutex_);
  std::vector<SyncStatus> out;
  for (const auto& [id, co] : entries_) {
    if (co->owner() == owner) out.push_back(co->status());
  }
  return out;
}

// Both strings are taken by value because the coroutine's frame must own them across its
// suspension.
boost::asio::awaitable<Status> Registry::sync_now(std::string account_id, std::string owner) const {
  std::shared_ptr<Coordinator> co;
  {
    // The lock ends with this block, before the co_await: a std::mutex held over a suspension
    // could block other look-ups for a whole pass and be unlocked on another thread. The shared
    // pointer keeps the coordinator alive meanwhile.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(account_id);
    // Another owner's account gets the same answer as an unknown one.
    if (it == entries_.end() || it->second->owner() != owner) co_return vorlix::fail(kNoSyncTask);
    co = it->second;
  }
  // Forcing makes the pass send a heartbeat first, even when no error is recorded.
  auto synced = co_await co->sync(true);
  if (!synced) co_return vorlix::fail(std::move(synced.error().message));
  co_return Status{};
}

void Registry::record_unsent_end(UnsentEnd end) { detail::add_owed(*core_, std::move(end)); }

std::vector<std::string> Registry::unsent_ends() const {
  // The owed list has its own mutex in the core, so the registry's lock is not needed here.
  std::lock_guard lock(core_->owed_mutex);
  std::vector<std::string> out;
  for (const auto& e : core_->owed) out.push_back(e.account_id);
  return out;
}

boost::asio::awaitable<void> Registry::retry_unsent_ends(runtime::RunTime rt) { return detail::retry_owed(core_, rt); }

// Passing true starts the retry even with an empty list in memory, so ends held only in the file
// are still read.
void Registry::retry_unsent_ends_soon(runtime::RunTime rt) { detail::retry_owed_soon(core_, rt, true); }

}  // namespace vorlix::sync_engine
