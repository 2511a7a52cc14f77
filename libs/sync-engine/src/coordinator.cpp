// The coordinator's record and its status operations, the registry's `begin` and the
// bearer-token rule.

#include "vorlix/sync_engine/coordinator.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "registry_core.h"
#include "vorlix/json/member.h"
#include "vorlix/jwt/claims.h"
#include "vorlix/rfc3339/rfc3339.h"
#include "vorlix/session/session.h"
#include "vorlix/session/store.h"
#include "vorlix/session/work_token.h"

namespace vorlix::sync_engine {

namespace {

// 24 hours in milliseconds (24 * 60 * 60 * 1000), counted from a closed entry's last status
// update.
constexpr std::int64_t kPruneAfterMs = 86'400'000;
constexpr char kLaunchUnfinished[] = "启动未完成，尚未确认会话恢复，请重试";
constexpr char kLocalReason[] = "云同步未确认，浏览器可手动使用";

// Tests whether the optional holds a value, not the value itself, so a held 0 or empty text is
// written as such and only an absent one becomes null.
json::Json opt(const auto& value) {
  if (!value) return nullptr;
  return json::Json(*value);
}

}  // namespace

// --- SyncStatus ---

json::Json SyncStatus::to_value() const {
  json::Json out = json::Json::object();
  out["accountId"] = account_id;
  out["profileId"] = profile_id;
  out["accountName"] = account_name;
  out["phase"] = phase;
  out["running"] = running;
  out["updatedAt"] = updated_at;
  out["version"] = opt(version);
  out["cookieCount"] = cookie_count;
  out["skippedCookieCount"] = skipped_cookie_count;
  out["lastUploadedAt"] = opt(last_uploaded_at);
  out["lastRestoredAt"] = opt(last_restored_at);
  out["lastConfirmedAt"] = opt(last_confirmed_at);
  out["error"] = opt(error);
  out["retryable"] = retryable;
  out["runtimeEpoch"] = opt(runtime_epoch);
  out["memberRuntimeId"] = opt(member_runtime_id);
  out["browserBound"] = browser_bound;
  out["syncPaused"] = sync_paused;
  out["assistance"] = assistance;
  out["assistanceReason"] = opt(assistance_reason);
  out["handoffReady"] = handoff_ready;
  return out;
}

json::Json to_value(const std::vector<SyncStatus>& statuses) {
  // Starting from an explicit array makes an empty list come out as an empty array.
  json::Json out = json::Json::array();
  for (const auto& s : statuses) out.push_back(s.to_value());
  return out;
}

// --- Coordinator ---

Coordinator::Coordinator(cookie_sync::SyncEnv env, Init init, std::shared_ptr<detail::RegistryCore> core)
    : env_(std::move(env)),
      core_(std::move(core)),
      account_id_(std::move(init.account_id)),
      profile_id_(std::move(init.profile_id)),
      owner_(owner_of(init.token).value_or("")),
      launch_token_(std::move(init.token)),
      temporary_(init.temporary),
      had_session_(init.had_session) {
  // Must precede the now_ms() call below, which needs a clock. In the initializers above, owner_
  // is declared before launch_token_ and so reads init.token before it is moved away; reordering
  // those members would derive the owner from an emptied token.
  if (!env_.clock) env_.clock = runtime::system_wall_clock();
  status_.account_id = account_id_;
  status_.profile_id = profile_id_;
  status_.account_name = init.account_name.empty() ? kDefaultAccountName : init.account_name;
  status_.phase = temporary_ ? "disabled" : "fetching";
  status_.updated_at = env_.clock->now_ms();
}

// Entering a phase also clears the recorded error and its retry flag, so call it only once the
// earlier failure no longer stands.
void Coordinator::phase(std::string_view phase) {
  std::lock_guard lock(status_mutex_);
  // A revocation's reason stays, like a close's: a pass that began before either must
  // not report itself over it.
  if (is_closed() || is_revoked()) return;
  status_.phase = phase;
  status_.updated_at = env_.clock->now_ms();
  status_.error.reset();
  status_.retryable = false;
}

void Coordinator::fail(const account_claim::SyncFailure& failure, bool retryable) {
  // A revocation's reason is final: a pass that was already running when the claim was
  // lost must not replace it with a complaint of its own (one that looks retryable).
  if (is_revoked()) return;
  record_failure(failure, retryable);
}

// Has no revocation check of its own, so a revocation can still write its reason after the flag is
// set; other callers go through fail(). In local mode the message is recorded but the phase stays
// "local_only", whatever the failure's kind.
void Coordinator::record_failure(const account_claim::SyncFailure& failure, bool retryable) {
  std::lock_guard lock(status_mutex_);
  status_.phase = local_mode() ? std::string("local_only") : std::string(account_claim::failure_phase(failure.kind, retryable));
  status_.updated_at = env_.clock->now_ms();
  status_.error = failure.message;
  status_.retryable = retryable;
}

// Sets publish_local_, not local_mode_, so a later failure still picks its phase by kind. The
// restore and confirmation times are cleared because a local jar has neither.
void Coordinator::mark_local() {
  publish_local_.store(true, std::memory_order_release);
  std::lock_guard lock(status_mutex_);
  status_.phase = "local";
  status_.last_restored_at.reset();
  status_.last_confirmed_at.reset();
}

void Coordinator::use_local_browser(std::string_view reason) {
  // Stored before the status lock is taken, so a concurrent record_failure cannot win: if it locks
  // first its phase is overwritten below, and if it locks later it sees the flag and keeps
  // "local_only".
  local_mode_.store(true, std::memory_order_release);
  restore_confirmed_.store(false, std::memory_order_release);
  std::lock_guard lock(status_mutex_);
  status_.running = true;
  status_.phase = "local_only";
  status_.updated_at = env_.clock->now_ms();
  // The caller's reason is shown as the error, while the paused assistance gets its own fixed
  // text.
  status_.error = std::string(reason);
  status_.retryable = false;
  status_.assistance = "paused";
  status_.assistance_reason = kLocalReason;
  status_.last_confirmed_at.reset();
  status_.last_restored_at.reset();
}

// The status is filled first because the runtime is moved away at the end. The two mutexes are
// taken in turn, never nested, so for a moment a reader may see the new epoch in the status while
// runtime_copy() still gives the earlier runtime.
void Coordinator::bind_runtime(account_claim::AccountRuntime runtime) {
  {
    std::lock_guard lock(status_mutex_);
    status_.runtime_epoch = runtime.claim.epoch;
    status_.member_runtime_id = runtime.claim.runtime_id;
    status_.browser_bound = runtime.binding.has_value();
  }
  std::lock_guard lock(runtime_mutex_);
  runtime_ = std::move(runtime);
}

void Coordinator::bind_instance(std::optional<cdp::BrowserInstance> instance) {
  std::lock_guard lock(instance_mutex_);
  instance_ = std::move(instance);
}

void Coordinator::set_port(std::uint16_t port) {
  port_.store(port, std::memory_order_release);
  std::lock_guard lock(status_mutex_);
  status_.running = true;
}

// Replaces the cloud's part of the status as a whole instead of merging: a reply that is not an
// object clears all four fields, and one without updatedAt leaves no upload time.
void Coordinator::receipt(const json::Json& reply) {
  std::lock_guard lock(status_mutex_);
  if (!reply.is_object()) {
    status_.version.reset();
    status_.browser_bound = false;
    status_.sync_paused = false;
    status_.last_uploaded_at.reset();
    return;
  }
  status_.version = json::i64_member(reply, "version");
  status_.browser_bound = json::true_member(reply, "browserBound");
  status_.sync_paused = json::true_member(reply, "syncPaused");
  auto at = json::text_member(reply, "updatedAt");
  status_.last_uploaded_at = at ? rfc3339::unix_ms(*at) : std::nullopt;
}

// Writes the fields directly because phase() does nothing once the coordinator is closed or
// revoked, which is when this report can arrive.
void Coordinator::handoff_confirmed() {
  std::lock_guard lock(status_mutex_);
  status_.handoff_ready = true;
  status_.error.reset();
  // Only a closed browser is handed off; its status says so whatever failed before.
  status_.phase = "closed";
  status_.retryable = false;
  status_.updated_at = env_.clock->now_ms();
}

void Coordinator::set_assistance(std::string_view state, std::optional<std::string_view> reason) {
  std::lock_guard lock(status_mutex_);
  status_.assistance = state;
  // A call without a reason clears the previous one, so an old reason never outlives its state.
  status_.assistance_reason = reason ? std::optional<std::string>(std::string(*reason)) : std::nullopt;
}

SyncStatus Coordinator::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

std::expected<std::string, session::TokenRefused> Coordinator::token() const {
  return claim_token(owner_, had_session_, launch_token_, env_.clock->now_ms());
}

namespace {

// Pairs each refusal kind with the text shown to the user. The expired case leaves the switch for
// the final return, which also covers a value outside the listed ones, so every path returns a
// refusal.
std::unexpected<session::TokenRefused> refused(session::TokenRefusal kind) {
  using session::TokenRefusal;
  switch (kind) {
    case TokenRefusal::owner_unknown: return std::unexpected(session::TokenRefused{kind, "登录身份无法确认，请重新登录客户端"});
    case TokenRefusal::user_switched: return std::unexpected(session::TokenRefused{kind, "登录身份已切换，会话同步已暂停"});
    case TokenRefusal::signed_out: return std::unexpected(session::TokenRefused{kind, "客户端已退出登录，会话同步已暂停"});
    case TokenRefusal::expired: break;
  }
  return std::unexpected(session::TokenRefused{TokenRefusal::expired, "登录已过期，请重新登录客户端"});
}

}  // namespace

// Takes plain values instead of a coordinator, so an owed claim end, which keeps only these, can
// pick its token by the same rule after its coordinator is gone.
std::expected<std::string, session::TokenRefused> claim_token(std::string_view owner, bool had_session,
                                                             std::string_view launch_token, std::int64_t now) {
  auto session = session::store::read();
  // A claim is always some user's: one whose owner is unknown sends nothing, session or not.
  if (owner.empty()) return refused(session::TokenRefusal::owner_unknown);
  auto token = session::work_token_at(owner, launch_token, had_session, session, now);
  if (token) return std::move(*token);
  return refused(token.error());
}

std::optional<account_claim::AccountRuntime> Coordinator::runtime_copy() const {
  std::lock_guard lock(runtime_mutex_);
  return runtime_;
}

std::optional<cdp::BrowserInstance> Coordinator::instance_copy() const {
  std::lock_guard lock(instance_mutex_);
  return instance_;
}

// The flags are tested under the same mutex drop_link takes. Closing code that sets its flag
// before calling drop_link therefore cannot have a new link made behind it.
std::shared_ptr<cdp::BrowserLink> Coordinator::pass_link() {
  std::lock_guard lock(instance_mutex_);
  if (is_closed() || is_revoked()) return nullptr;
  if (!link_) link_ = std::make_shared<cdp::BrowserLink>();
  return link_;
}

void Coordinator::drop_link() {
  // Declared outside the locked block so that, if this was the last reference, the link is
  // destroyed after instance_mutex_ is released.
  std::shared_ptr<cdp::BrowserLink> link;
  {
    std::lock_guard lock(instance_mutex_);
    link = std::move(link_);
  }
  // A pass still using it holds its own reference; the connections close when it ends.
}

std::optional<PendingUpload> Coordinator::pending_upload() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

std::optional<std::int64_t> Coordinator::final_version() const {
  std::lock_guard lock(final_mutex_);
  return final_version_;
}

boost::asio::awaitable<std::vector<cookie_sync::CookieRecord>> Coordinator::baseline_copy() {
  // Waits for a running pass to finish; the copy is made while the guard is still held, so it
  // never shows a half-updated baseline.
  auto guard = co_await baseline_mutex_.lock();
  co_return baseline_;
}

// --- Registry ---

Registry::Registry() : Registry(RegistryOptions{}) {}

// The core is shared with each coordinator begin() makes, so tasks that outlast the registry still
// have a valid task group.
Registry::Registry(RegistryOptions options) : core_(std::make_shared<detail::RegistryCore>(std::move(options))) {}

Registry::~Registry() {
  // Closing comes first because it cancels the running tasks; without it the wait would mostly
  // just run out its limit on loops that do not end by themselves.
  close();
  // A task that does not end in time keeps only the shared core alive, never this.
  (void)wait_idle(std::chrono::seconds(10));
}

void Registry::close() {
  // Read before the group is closed, so that only the first call writes the owed ends; an explicit
  // close followed by the destructor does not save them twice.
  const bool was_closed = core_->tasks->closed();
  core_->tasks->close();
  // Ends owed meanwhile are written down now: nothing runs the background save any more.
  if (!was_closed && core_->options.owed_ends_file) detail::persist_owed(*core_);
}

bool Registry::wait_idle(std::chrono::steady_clock::duration limit) { return core_->tasks->wait_idle(limit); }

std::shared_ptr<Coordinator> Registry::begin(const cookie_sync::SyncEnv& env, std::string account_id, std::string profile_id,
                                             std::optional<std::string> account_name, std::string token,
                                             bool temporary) {
  // Remembered for the coordinator's whole life: if a session existed at launch, a later sign-out
  // must not make claim_token fall back to the launch token.
  const bool had_session = session::store::read().has_value();
  // Built before the registry's lock is taken. account_id is copied here because it is still
  // needed as the map key below.
  auto coordinator = std::make_shared<Coordinator>(
      env,
      Coordinator::Init{account_id, std::move(profile_id), account_name.value_or(kDefaultAccountName),
                        std::move(token), temporary, had_session},
      core_);
  const auto now = coordinator->env().clock->now_ms();
  std::shared_ptr<Coordinator> replaced;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto& entry = it->second;
      bool prune = false;
      if (entry->is_closed()) {
        // Taken inside the registry's mutex, which is the permitted order; the reverse could
        // deadlock.
        std::lock_guard status_lock(entry->status_mutex_);
        // An entry last updated at 1000 goes once now reaches 86401000, not a millisecond earlier.
        // Open entries stay however old their status is.
        prune = now - entry->status_.updated_at >= kPruneAfterMs;
      }
      it = prune ? entries_.erase(it) : std::next(it);
    }
    // An entry that survived pruning, open or closed, makes this insert nothing. The new
    // coordinator then takes its place, and the earlier one is kept in `replaced` so it can be
    // closed after the lock is released.
    auto [it, inserted] = entries_.try_emplace(std::move(account_id), coordinator);
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = coordinator;
    }
  }
  // Two sync loops must never act for one account: the older coordinator's tasks stop
  // before the newer one starts its own. Closed outside the registry's lock.
  if (replaced && !replaced->is_closed()) replaced->closed();
  return coordinator;
}

// The returned shared_ptr keeps the coordinator alive even if begin() replaces it afterwards, so a
// caller that waits must look it up again to know it is still the current one. Null when the
// account has no entry.
std::shared_ptr<Coordinator> Registry::find(std::string_view account_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(account_id);
  return it == entries_.end() ? nullptr : it->second;
}

LaunchGuard::~LaunchGuard() {
  // A moved-from guard holds no coordinator and is disarmed, so only the guard that received it
  // acts.
  if (!coordinator_ || !armed_) return;
  if (!coordinator_->status().error) coordinator_->fail(kLaunchUnfinished, true);
  coordinator_->closed();
}

// --- Owner key ---

std::optional<std::string> owner_of(std::string_view jwt) { return jwt::owner_of(jwt); }

bool fresh_original_token(std::string_view jwt, std::int64_t now_ms) {
  return jwt::fresh_at(jwt, now_ms);
}

}  // namespace vorlix::sync_engine
