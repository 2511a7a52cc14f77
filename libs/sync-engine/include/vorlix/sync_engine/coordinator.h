#pragma once
// The per-account sync engine: one Coordinator per launched account browser, held in
// a registry by account id. The app owns the registry (built after its run time,
// closed before it stops); the launch engine drives the coordinators:
//
//   Registry reg({.revoked = stop_login_work});        // the app's, once
//   auto co = reg.begin(env, account, profile, name, token, temporary);
//   LaunchGuard guard(co);                        // a failed launch drops it armed
//   co->bind_runtime(*acquired);  co->start_heartbeat();
//   co->set_port(port);
//   co->bind_runtime(bound);  co->bind_instance(instance);
//   ... restore (restore.h), then co->confirm_snapshot(cookies, version, restored)
//   co->start();  guard.disarm();
//   ... the in-browser extension reports a change: reg.notify_profile(profile)
//   ... verified close: co_await before_close(reg, account); then end the claim with
//       co->final_version() as confirmedVersion
//   ... app exit: reg.close(); reg.wait_idle(limit);   // tasks stop, claims stay held
//
// Every background task of a coordinator (heartbeat, sync loop, claim end) runs in the
// registry's task group, so closing the registry stops them all.
//
// Locks: the registry's mutex may be held while a coordinator's status mutex is
// taken, never the other way round; a coordinator's own mutexes are never nested and
// never held across a suspension. The baseline lock (asynchronous) is what makes one
// sync pass at a time: the loop's, a forced one and the final sync's.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/browser_link.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/account_claim/failure.h"
#include "vorlix/runtime/waits.h"
#include "vorlix/cookie_sync/jar.h"
#include "vorlix/cookie_sync/model.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/session/work_token.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::sync_engine {

// The status the front end lists for one account. JSON keys in this order, every key
// always written, absent values as null.
struct SyncStatus {
  std::string account_id;
  std::string profile_id;
  std::string account_name;
  std::string phase;
  bool running = false;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> version;
  std::uint64_t cookie_count = 0;
  std::uint64_t skipped_cookie_count = 0;
  std::optional<std::int64_t> last_uploaded_at;
  std::optional<std::int64_t> last_restored_at;
  std::optional<std::int64_t> last_confirmed_at;
  std::optional<std::string> error;
  bool retryable = false;
  std::optional<std::uint64_t> runtime_epoch;
  std::optional<std::string> member_runtime_id;
  bool browser_bound = false;
  bool sync_paused = false;
  std::string assistance = "stopped";
  std::optional<std::string> assistance_reason;
  bool handoff_ready = false;

  json::Json to_value() const;
};
json::Json to_value(const std::vector<SyncStatus>& statuses);

inline constexpr char kDefaultAccountName[] = "浏览器账号";

// An upload sent and not yet confirmed; every retry sends the same three.
struct PendingUpload {
  std::int64_t expected_version = 0;
  std::string request_id;
  std::vector<cookie_sync::CookieRecord> cookies;
};

// Why an account's verified browser is not handed out.
struct InstanceRefusal {
  enum class Kind {
    signed_out,   // the token's user cannot be told: "登录身份无法确认，请重新登录客户端"
    no_instance,  // no coordinator for the account: "该账号没有已验证的浏览器实例，请重新启动"
    refused,      // another user's, closed, revoked or not confirmed: "账号浏览器已关闭或会话校验未通过，请重新启动"
    unconfirmed,  // no browser bound yet: "账号浏览器实例未确认，请重新启动"
  };
  Kind kind;
  std::string message;
};

class Registry;
struct UnsentEnd;
namespace detail {
struct RegistryCore;
}

class Coordinator : public std::enable_shared_from_this<Coordinator> {
 public:
  struct Init {
    std::string account_id, profile_id, account_name, token;
    bool temporary = false;
    bool had_session = false;
  };
  Coordinator(cookie_sync::SyncEnv env, Init init, std::shared_ptr<detail::RegistryCore> core);
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  const std::string& account_id() const { return account_id_; }
  const std::string& profile_id() const { return profile_id_; }
  const std::string& owner() const { return owner_; }
  const std::string& launch_token() const { return launch_token_; }
  bool temporary() const { return temporary_; }
  bool had_session() const { return had_session_; }
  const cookie_sync::SyncEnv& env() const { return env_; }

  // --- Status operations ---
  void phase(std::string_view phase);
  // Records the failure; its kind chooses the phase (failure_phase), local mode aside.
  void fail(const account_claim::SyncFailure& failure, bool retryable);
  // A failure that only says what went wrong (SyncErrc::failed).
  void fail(std::string_view message, bool retryable) { fail(account_claim::SyncFailure{account_claim::SyncErrc::failed, std::string(message)}, retryable); }
  void mark_local();
  void use_local_browser(std::string_view reason);
  void bind_runtime(account_claim::AccountRuntime runtime);
  void bind_instance(std::optional<cdp::BrowserInstance> instance);
  void set_port(std::uint16_t port);
  void receipt(const json::Json& reply);
  // The verified close's report that the cloud confirmed a safe hand-off.
  void handoff_confirmed();
  void set_assistance(std::string_view state, std::optional<std::string_view> reason);
  SyncStatus status() const;
  // The bearer token for runtime calls: the stored session's while it is this owner's
  // and fresh; without any session the launch token while fresh. A refusal keeps its kind.
  std::expected<std::string, session::TokenRefused> token() const;

  // --- Heartbeat, revoke, close ---
  void start_heartbeat();
  boost::asio::awaitable<account_claim::SyncOutcome> heartbeat();
  void revoke(const account_claim::SyncFailure& reason);
  // A revocation for a reason that names no failure of the claim (SyncErrc::failed).
  void revoke(std::string_view reason) { revoke(account_claim::SyncFailure{account_claim::SyncErrc::failed, std::string(reason)}); }
  void closed();

  // --- Restore confirmation ---
  // `just_read`: the browser's jar (records, partitioned count) as the caller read it
  // after its last write to the jar; none: it is read here.
  boost::asio::awaitable<Status> confirm_snapshot(
      std::vector<cookie_sync::CookieRecord> cookies, std::int64_t version, bool restored,
      std::optional<std::pair<std::vector<cookie_sync::CookieRecord>, std::size_t>> just_read = std::nullopt);
  // A launch that keeps the browser's own jar: the cloud's set becomes the baseline, so
  // the next pass publishes the kept jar as a change.
  boost::asio::awaitable<void> retain_cloud_baseline(std::vector<cookie_sync::CookieRecord> cookies);

  // --- Sync loop ---
  void start();
  boost::asio::awaitable<account_claim::SyncOutcome> sync(bool force);
  void wake();

  // --- Final sync ---
  boost::asio::awaitable<account_claim::SyncOutcome> flush_before_close();
  void set_close_managed() { close_managed_.store(true, std::memory_order_release); }
  std::optional<std::int64_t> final_version() const;
  // The close's re-check: the jar read after the freeze must equal the baseline; then
  // the status version becomes the final version.
  boost::asio::awaitable<Status> record_final_version(std::vector<cookie_sync::CookieRecord> jar, std::size_t skipped);

  // --- Domains held back from uploads ---
  // While a hold is in place, the jar's cookies of its domains (the domain or any
  // subdomain; hosts compared lower-cased) count as the baseline has them, so another
  // account signed in inside this browser never reaches this account's cloud state.
  // Holds are counted: each is released on its own.
  std::uint64_t hold_back_domains(std::vector<std::string> domains);
  void release_domains(std::uint64_t hold);
  // `jar` with the held-back domains' cookies replaced by those of `baseline`.
  std::vector<cookie_sync::CookieRecord> without_held_back(const std::vector<cookie_sync::CookieRecord>& jar,
                                              const std::vector<cookie_sync::CookieRecord>& baseline) const;

  // A removal that another writer makes in this profile's stored cookies, run while no
  // sync pass is under way. `patch` is given the confirmed version to expect (none when
  // there is no confirmed state: then nothing here changes) and answers the cloud's new
  // version; after it succeeds the removed cookies leave the baseline and the status
  // takes that version, so the next upload neither conflicts nor re-adds them.
  using CloudPatch = std::function<boost::asio::awaitable<Result<std::int64_t>>(std::optional<std::int64_t>)>;
  boost::asio::awaitable<Result<std::int64_t>> remove_in_cloud(CloudPatch patch, std::vector<cookie_sync::CookieRecord> removed);

  // --- Observers ---
  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  bool is_revoked() const { return revoked_.load(std::memory_order_acquire); }
  bool restore_confirmed() const { return restore_confirmed_.load(std::memory_order_acquire); }
  bool local_mode() const { return local_mode_.load(std::memory_order_acquire); }
  bool publish_local() const { return publish_local_.load(std::memory_order_acquire); }
  bool close_managed() const { return close_managed_.load(std::memory_order_acquire); }
  std::uint16_t port() const { return port_.load(std::memory_order_acquire); }
  std::int64_t last_contact_ms() const { return last_contact_ms_.load(std::memory_order_acquire); }
  std::optional<account_claim::AccountRuntime> runtime_copy() const;
  std::optional<cdp::BrowserInstance> instance_copy() const;
  // The kept connections of the sync passes, made when absent; none once closed.
  std::shared_ptr<cdp::BrowserLink> pass_link();
  void drop_link();
  std::optional<PendingUpload> pending_upload() const;
  // The confirmed baseline, after any pass in progress.
  boost::asio::awaitable<std::vector<cookie_sync::CookieRecord>> baseline_copy();

 private:
  // Records a failure in the status; `fail` does this unless the account is revoked.
  void record_failure(const account_claim::SyncFailure& failure, bool retryable);
  friend class Registry;
  // While no domain is held back, a mark that changes with every new hold; none while
  // one is held.
  std::optional<std::uint64_t> hold_free_mark() const;
  boost::asio::awaitable<account_claim::SyncOutcome> sync_runtime(account_claim::AccountRuntime runtime, std::vector<cookie_sync::CookieRecord>& baseline,
                                              std::string token, bool heartbeat_done);
  // The tasks take their coordinator as an argument: the reference is held from the
  // spawn on, before the task first runs.
  static boost::asio::awaitable<void> heartbeat_task(std::shared_ptr<Coordinator> self);
  static boost::asio::awaitable<void> loop_task(std::shared_ptr<Coordinator> self);
  static boost::asio::awaitable<void> end_task(std::shared_ptr<Coordinator> self, account_claim::AccountRuntime runtime,
                                               std::string token);
  // False when the registry no longer runs tasks (the app is closing).
  bool spawn(boost::asio::awaitable<void> task);
  // An end that could not be sent is kept with the registry, to be sent later.
  void owe(account_claim::AccountRuntime runtime, std::string reason);

  cookie_sync::SyncEnv env_;
  std::shared_ptr<detail::RegistryCore> core_;
  std::string account_id_, profile_id_, owner_, launch_token_;
  bool temporary_, had_session_;

  mutable std::mutex instance_mutex_;
  std::optional<cdp::BrowserInstance> instance_;
  // The connections the sync passes keep to the bound browser from one pass to the
  // next (under instance_mutex_; used by one pass at a time, under baseline_mutex_).
  // Made by the first pass, dropped when the coordinator closes or is revoked.
  std::shared_ptr<cdp::BrowserLink> link_;
  mutable std::mutex runtime_mutex_;
  std::optional<account_claim::AccountRuntime> runtime_;
  mutable std::mutex pending_mutex_;
  std::optional<PendingUpload> pending_;
  mutable std::mutex final_mutex_;
  std::optional<std::int64_t> final_version_;
  mutable std::mutex status_mutex_;
  SyncStatus status_;

  mutable std::mutex held_mutex_;
  std::map<std::uint64_t, std::vector<std::string>> held_;
  std::uint64_t next_hold_ = 1;

  runtime::AsyncMutex baseline_mutex_;
  std::vector<cookie_sync::CookieRecord> baseline_;  // only under baseline_mutex_
  // The reply of the last pass that found the jar equal to `baseline_` with no domain
  // held back, its bytes kept whole: the same bytes again mean the same jar. Only under
  // baseline_mutex_, and cleared whenever `baseline_` changes.
  cookie_sync::JarReply idle_jar_;
  runtime::Wakeup notify_;

  std::atomic<std::int64_t> last_contact_ms_{0};
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> closed_{false}, restore_confirmed_{false}, local_mode_{false}, revoked_{false},
      publish_local_{false}, close_managed_{false}, heartbeat_started_{false}, loop_started_{false};
};

// An end of a claim that could not be sent when its coordinator closed (no token, the
// network, the app closing); kept to be sent again rather than dropped. It holds only
// the claim and what picks a token for it, not the coordinator.
struct UnsentEnd {
  std::string account_id;
  std::string reason;
  account_claim::AccountRuntime runtime;
  std::string owner;        // the owner key the claim was taken for
  bool had_session = false;
  std::string launch_token;  // kept in memory only, never written down
  std::int64_t recorded_at_ms = 0;
  std::shared_ptr<runtime::WallClock> clock;  // the coordinator's; null: the registry's
};

// The bearer token a claim's own calls use: the stored session's while it is this
// owner's and fresh; without any session (and none when the claim was taken) the
// launch token while fresh. The texts are the coordinator's `token` failures.
std::expected<std::string, session::TokenRefused> claim_token(std::string_view owner, bool had_session,
                                                             std::string_view launch_token, std::int64_t now_ms);

struct RegistryOptions {
  // Told (on the caller's thread) whenever an account's automation is withdrawn; the
  // app stops the account's login work there. The sync engine itself knows no login code.
  std::function<void(std::string_view account_id)> revoked;
  // Where owed claim ends are kept across runs of the app; none: in memory only.
  std::optional<std::filesystem::path> owed_ends_file;
  // How an owed end read back from that file reaches its cloud (the base is the end's
  // own); default: the system's certificates, no proxy.
  cloud_client::Endpoint cloud;
  // Time of the owed ends read from that file.
  std::shared_ptr<runtime::WallClock> clock = runtime::system_wall_clock();
};

// How many owed ends are kept, and for how long: a claim nobody ends runs out on the
// cloud's side within its lease anyway, so older ends are only dropped.
inline constexpr std::size_t kMaxOwedEnds = 32;
inline constexpr std::int64_t kOwedEndLifetimeMs = 86'400'000;

// The coordinators of the app by account id.
class Registry {
 public:
  Registry();
  explicit Registry(RegistryOptions options);
  // Closes and waits a while for the tasks to end.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new coordinator for the account, replacing (after closing) any earlier one, and
  // pruning closed entries idle for 24 h.
  std::shared_ptr<Coordinator> begin(const cookie_sync::SyncEnv& env, std::string account_id, std::string profile_id,
                                     std::optional<std::string> account_name, std::string token, bool temporary);

  std::shared_ptr<Coordinator> find(std::string_view account_id) const;

  // --- Queries ---
  bool owns_profile(std::string_view profile_id) const;
  void notify_profile(std::string_view profile_id) const;
  std::optional<std::string> owner_for_account(std::string_view account_id) const;
  // The account's verified browser for the holder of `token`, or why there is none.
  std::expected<cdp::BrowserInstance, InstanceRefusal> bound_instance_for(std::string_view account_id,
                                                                         std::string_view token,
                                                                         bool allow_local) const;
  void assistance_state(std::string_view account_id, std::string_view state,
                        std::optional<std::string_view> reason) const;
  std::optional<std::string> local_browser_warning(std::string_view account_id) const;
  std::vector<SyncStatus> statuses(std::string_view owner) const;
  // One forced sync pass for the account's coordinator of this owner.
  boost::asio::awaitable<Status> sync_now(std::string account_id, std::string owner) const;
  // The login assistant's check before it touches the account's browser.
  boost::asio::awaitable<Status> verify_assistance(std::string account_id, std::string token) const;

  // --- Checks before anyone is let at an account's running browser ---
  // The browser recorded for the account (its profile and pid in the shared state) is
  // the one this process launched for the owner of `token`: the coordinator's profile,
  // owner and claim, the directory's ownership marker, a heartbeat the cloud grants,
  // and the same browser behind the port with that pid. Changes no coordinator.
  boost::asio::awaitable<account_claim::SyncOutcome> verify_reuse(std::string account_id, std::string profile_id,
                                                                  std::uint32_t pid, std::string token) const;
  // `instance`, bound to the account, may still be driven: a heartbeat unless one
  // succeeded in the last 15 s, the same browser behind the port, the owner's token
  // and directory, and the same coordinator still registered. A failure is recorded
  // on the coordinator: retryable (a network kind of failure, a browser that does not answer) as a
  // failure, anything else revokes it.
  boost::asio::awaitable<Status> verify_bound_access(std::string account_id, cdp::BrowserInstance instance) const;

  // --- Claims whose end is still owed ---
  void record_unsent_end(UnsentEnd end);
  std::vector<std::string> unsent_ends() const;  // account ids, oldest first
  // Sends every owed end once more (those of the owed-ends file included); those sent,
  // those the cloud refused (no retry can change a refusal) and those past their
  // lifetime are dropped from the list.
  boost::asio::awaitable<void> retry_unsent_ends(runtime::RunTime rt);
  // Starts `retry_unsent_ends` in the background unless one is under way: at start-up,
  // when the cloud answers again (a coordinator's heartbeat succeeds) and after a sign-in.
  void retry_unsent_ends_soon(runtime::RunTime rt);

  // --- Shut-down ---
  // No coordinator task starts any more and the running ones are cancelled. The
  // coordinators are not closed: their claims are neither ended nor owed, as their
  // browsers go on running without the app.
  void close();
  // True once no task runs; waits at most `limit`.
  bool wait_idle(std::chrono::steady_clock::duration limit);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Coordinator>, std::less<>> entries_;
  std::shared_ptr<detail::RegistryCore> core_;
  friend class Coordinator;
};

// What the launch engine holds while a launch is under way: dropped armed, it records
// "启动未完成，尚未确认会话恢复，请重试" (unless an error is already recorded) and closes.
class LaunchGuard {
 public:
  explicit LaunchGuard(std::shared_ptr<Coordinator> coordinator) : coordinator_(std::move(coordinator)) {}
  LaunchGuard(LaunchGuard&& other) noexcept
      : coordinator_(std::move(other.coordinator_)), armed_(std::exchange(other.armed_, false)) {}
  LaunchGuard& operator=(LaunchGuard&&) = delete;
  ~LaunchGuard();
  void disarm() { armed_ = false; }
  const std::shared_ptr<Coordinator>& coordinator() const { return coordinator_; }

 private:
  std::shared_ptr<Coordinator> coordinator_;
  bool armed_ = true;
};

// --- Owner key and token freshness ---
std::optional<std::string> owner_of(std::string_view jwt);
bool fresh_original_token(std::string_view jwt, std::int64_t now_ms);

}  // namespace vorlix::sync_engine
