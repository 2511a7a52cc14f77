/*
 * Starts, queries and maintains the user's agent gateway, together with its agents and skills. A
 * start records the core address, the user key and any gateway it spawned in OpenclawState, under
 * that state's mutex; the skill and agent commands later read the core address from there, and
 * uninstall reads the user key. The mutex is released before each wait, so state read earlier has
 * to be compared again afterwards. The status, endpoint and availability queries do not use this
 * state and look for a running gateway instead.
 */
#include "openclaw_cmds.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app_state.h"
#include "vorlix/agent_runtime/attach_or_spawn.h"
#include "vorlix/agent_runtime/health.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/session_guard.h"
#include "vorlix/agent_runtime/skill_store.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"
#include "vorlix/text/utf8.h"

namespace vorlix::desktop {

namespace ar = agent_runtime;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Settings = std::shared_ptr<const ar::CoordinatorSettings>;

// Injected settings are used whole; otherwise defaults are made that differ only in the CA file of
// the production endpoint. The result is const and shared, so concurrent calls of a command can
// read it without a lock.
Settings settings_of(const CommandServices& services) {
  if (services.openclaw) return services.openclaw;
  auto made = std::make_shared<ar::CoordinatorSettings>();
  made->spawn.core.ca_file = services.cloud.production.ca_file();
  return made;
}

// The core the skill and agent commands reach: the one the last start used.
std::string core_base(shell::App& app) {
  // A missing state or a state without a recorded address falls back to the environment, so these
  // commands also work before the first start.
  if (auto state = app.state<OpenclawState>()) {
    std::lock_guard lock(state->mutex);
    if (state->core_base) return *state->core_base;
  }
  return store_core_base_url();
}

// The skills home of the user the arguments name.
ar::RuntimeResult<fs::path> user_skills_home(const std::string& jwt, const std::optional<std::string>& enterprise) {
  // The same token and enterprise must be given as at the start, because the user key derived from
  // them selects the directory.
  auto root = ar::openclaw_user_root(ar::derive_user_key(jwt, enterprise));
  if (!root) return std::unexpected(root.error());
  return ar::default_skills_home(*root);
}

// One store install of a slug at a time in this app (they share a staging directory).
class SlugTurn {
 public:
  // Waits by polling: the slug is looked up and added under one lock, so two callers cannot both
  // find it free. The inner scope drops the lock before the sleep, since a mutex must not be held
  // while the coroutine is suspended.
  static asio::awaitable<SlugTurn> take(std::shared_ptr<OpenclawState> state, std::string slug) {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (std::find(state->installing.begin(), state->installing.end(), slug) == state->installing.end()) {
          state->installing.push_back(slug);
          co_return SlugTurn(std::move(state), std::move(slug));
        }
      }
      // A sleep that reports false ends the waiting with an empty turn, which callers must detect
      // with held().
      if (!co_await runtime::sleep_for(std::chrono::milliseconds(100))) co_return SlugTurn(nullptr, {});
    }
  }
  // Moving empties the source's state_, so the source's destructor does nothing. Otherwise the
  // slug would be released while the new owner still works on it.
  SlugTurn(SlugTurn&& other) noexcept : state_(std::move(other.state_)), slug_(std::move(other.slug_)) {}
  // Gives the slug back on each way out of the installing coroutine, including a failed install.
  ~SlugTurn() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    std::erase(state_->installing, slug_);
  }
  bool held() const { return state_ != nullptr; }

 private:
  SlugTurn(std::shared_ptr<OpenclawState> state, std::string slug) : state_(std::move(state)), slug_(std::move(slug)) {}
  std::shared_ptr<OpenclawState> state_;
  std::string slug_;
};

// The version is reported as null in each reply; last_error is null unless a text is given.
json::Json status_reply(const char* status, const std::optional<std::string>& last_error) {
  json::Json out = json::Json::object();
  out["status"] = status;
  out["version"] = nullptr;
  out["last_error"] = last_error ? json::Json(*last_error) : json::Json(nullptr);
  return out;
}

// What the start is doing, told to the page as it happens ("checking", "downloading",
// "starting"). Events leave from the main thread; the app is held weakly, as a start may
// still report while the app shuts down.
ar::StartPhaseFn phase_events(CallContext& ctx) {
  // The app is locked twice: once to post to the main thread, and again there, because it may have
  // gone away while the task was queued. The queued task holds only the weak pointer and so does
  // not prolong the app's life.
  return [weak = ctx.app.weak_from_this()](ar::StartPhase phase) {
    auto app = weak.lock();
    if (!app) return;
    json::Json payload = json::Json::object();
    payload["phase"] = std::string(ar::phase_name(phase));
    app->post_to_main([weak, payload = std::move(payload)] {
      if (auto app = weak.lock()) (void)app->emit_all(kOpenclawPhaseEvent, payload);
    });
  };
}

// A start that ended while the gateway started and is made again, told to the page
// with the same event: {"phase": "retrying", "attempt", "attempts", "reason", "repairing"}.
ar::StartRetryFn retry_events(CallContext& ctx) {
  return [weak = ctx.app.weak_from_this()](const ar::StartRetry& retry) {
    auto app = weak.lock();
    if (!app) return;
    json::Json payload = json::Json::object();
    payload["phase"] = "retrying";
    payload["attempt"] = retry.attempt;
    payload["attempts"] = retry.attempts;
    payload["reason"] = retry.reason;
    payload["repairing"] = retry.repairing;
    app->post_to_main([weak, payload = std::move(payload)] {
      if (auto app = weak.lock()) (void)app->emit_all(kOpenclawPhaseEvent, payload);
    });
  };
}

}  // namespace

std::string store_core_base_url() {
  // The first variable that is set and valid UTF-8 wins. A value that is not valid UTF-8 is
  // skipped as if it were unset.
  for (const char* name : {"VORLIX_CORE_PUBLIC_BASE_URL", "VITE_VORLIX_CORE_URL"}) {
    if (const char* value = std::getenv(name); value && text::valid_utf8(value)) return value;
  }
  return "http://localhost:4200";
}

TaskBody start_openclaw_runtime(const CommandServices& services) {
  return [settings = settings_of(services)](CallContext ctx) -> asio::awaitable<Outcome> {
    auto jwt = ctx.args.text("jwt");
    auto core = ctx.args.text("coreBaseUrl");
    auto enterprise = ctx.args.opt_text("enterpriseId");
    const std::string user_key = ar::derive_user_key(jwt, enterprise);
    // Checked before any state is written, so a start for a user who is no longer signed in cannot
    // change the recorded address or key.
    if (auto same = ar::ensure_current_identity(user_key); !same) co_return Outcome::reject({FailureCode::session_changed, same.error().display()});
    auto state = ctx.app.state<OpenclawState>();
    if (!state) co_return Outcome::reject(shutting_down());
    // The gateway this app started for the user: "running" only once it still accepts
    // its token.
    std::shared_ptr<ar::SpawnedRuntime> held;
    {
      std::lock_guard lock(state->mutex);
      // Recorded before the start is known to succeed, so the skill and agent commands use the new
      // address even if this start fails.
      state->core_base = core;
      // Only a gateway started for this same user is reused. The shared pointer keeps it alive
      // while it is probed without the lock.
      if (state->runtime_started && state->bound_user_key == user_key) held = state->spawned;
    }
    if (held) {
      const std::string token = held->token;
      const auto probe = settings->attach_health.probe;
      if (co_await ar::probe_gateway(ctx.rt.blocking, held->port, token, probe) == ar::ProbeOutcome::healthy) {
        co_return Outcome::resolve("running");
      }
    }
    std::shared_ptr<ar::SpawnedRuntime> dropped;
    {
      std::lock_guard lock(state->mutex);
      // Clears the old gateway when the user changed, or when the probed one failed and is still
      // the stored one. The second test matters because the lock was free during the probe: if
      // this call probed G1 and another start stored G2 meanwhile, G2 is left in place.
      if (state->bound_user_key != user_key || (held && state->spawned == held)) {
        state->runtime_started = false;
        // Moved out rather than released, because the child is still needed for reaping after the
        // new start.
        dropped = std::move(state->spawned);
      }
      // Set before the gateway is up, so after a failed start an uninstall already works in this
      // user's skills home.
      state->bound_user_key = user_key;
    }
    // Arguments are made before the co_await: g++ 12 copies temporaries inside it bitwise.
    ar::SpawnOpts opts{jwt, core, user_key, enterprise};
    ar::StartPhaseFn tell = phase_events(ctx);
    ar::StartRetryFn again = retry_events(ctx);
    auto acquired = co_await ar::attach_or_spawn(ctx.rt, std::move(opts), *settings, std::move(tell), std::move(again));
    // A gateway of ours that stopped answering was ended by the spawn's clean-up (or by
    // itself): reaped here, never left a zombie.
    if (dropped) {
      // Runs before the result is checked, so the old child is reaped even when the new start
      // failed. The capture keeps the runtime alive on the blocking thread.
      auto reap = [dropped] { (void)dropped->child.try_wait(); };
      co_await runtime::on_blocking(ctx.rt.blocking, std::move(reap));
    }
    if (!acquired) co_return Outcome::reject({FailureCode::failed, acquired.error().display()});
    // Only a gateway spawned here is stored. When the start attached to one that was already
    // running, nothing is kept, and the next start goes through attach_or_spawn again instead of
    // the quick probe.
    if (auto* spawned = std::get_if<ar::SpawnedRuntime>(&*acquired)) {
      std::lock_guard lock(state->mutex);
      state->spawned = std::make_shared<ar::SpawnedRuntime>(std::move(*spawned));
      state->runtime_started = true;
    }
    co_return Outcome::resolve("running");
  };
}

TaskBody get_openclaw_status(const CommandServices& services) {
  return [settings = settings_of(services)](CallContext ctx) -> asio::awaitable<Outcome> {
    auto endpoint = co_await ar::try_attach_existing(ctx.rt, settings->attach_health);
    // A failed attach is an answer, not a failure of the command: the reason goes into last_error
    // beside "idle".
    if (!endpoint) co_return Outcome::resolve(status_reply("idle", endpoint.error().display()));
    co_return Outcome::resolve(status_reply("running", std::nullopt));
  };
}

TaskBody get_openclaw_endpoint(const CommandServices& services) {
  return [settings = settings_of(services)](CallContext ctx) -> asio::awaitable<Outcome> {
    auto endpoint = co_await ar::try_attach_existing(ctx.rt, settings->attach_health);
    if (!endpoint) co_return Outcome::resolve(nullptr);
    // Its token goes only to the user the gateway serves.
    auto bound = [] { return ar::read_bound_user_key(); };
    auto key = co_await runtime::on_blocking(ctx.rt.blocking, std::move(bound));
    // An unknown owner or a different user gets null, the same answer as when no gateway runs, so
    // the page cannot tell these cases apart.
    if (!key || !ar::ensure_current_identity(*key)) co_return Outcome::resolve(nullptr);
    co_return Outcome::resolve(endpoint->to_json());
  };
}

TaskBody check_openclaw_available(const CommandServices& services) {
  return [settings = settings_of(services)](CallContext ctx) -> asio::awaitable<Outcome> {
    auto endpoint = co_await ar::try_attach_existing(ctx.rt, settings->attach_health);
    // The reason for a failed attach is dropped; the page gets true or false.
    co_return Outcome::resolve(endpoint.has_value());
  };
}

TaskBody resync_openclaw_agents(const CommandServices& services) {
  return [settings = settings_of(services)](CallContext ctx) -> asio::awaitable<Outcome> {
    auto jwt = ctx.args.text("jwt");
    auto enterprise = ctx.args.opt_text("enterpriseId");
    auto root = ar::openclaw_user_root(ar::derive_user_key(jwt, enterprise));
    if (!root) co_return Outcome::reject({FailureCode::failed, fmt::format("resync agents: {}", root.error().display())});
    // Combines the address of the last start with the connection settings of the core, which carry
    // the CA file.
    const cloud_client::Endpoint endpoint(core_base(ctx.app), settings->spawn.core);
    const fs::path agents_home = ar::default_agents_home(*root);
    auto done = co_await ar::resync_and_reload_agents(ctx.rt, endpoint, jwt, enterprise, *root, agents_home);
    if (!done) co_return Outcome::reject({FailureCode::failed, fmt::format("resync agents: {}", done.error().outermost())});
    co_return Outcome::resolve(*done);
  };
}

TaskBody sync_openclaw_skills(const CommandServices& services) {
  return [settings = settings_of(services)](CallContext ctx) -> asio::awaitable<Outcome> {
    auto jwt = ctx.args.text("jwt");
    auto enterprise = ctx.args.opt_text("enterpriseId");
    auto home = user_skills_home(jwt, enterprise);
    if (!home) co_return Outcome::reject({FailureCode::failed, home.error().display()});
    const cloud_client::Endpoint endpoint(core_base(ctx.app), settings->spawn.core);
    auto synced = co_await ar::sync_user_skills(ctx.rt, endpoint, jwt, *home, enterprise);
    if (!synced) co_return Outcome::reject({FailureCode::failed, fmt::format("sync skills: {}", synced.error().outermost())});
    // There are two layers: the outer one is the failure handled above, the inner one says whether
    // there are counts to report. No counts gives null; 3 installed and 1 pruned gives [3, 1], and
    // the page relies on that order.
    if (!*synced) co_return Outcome::resolve(nullptr);
    json::Json counts = json::Json::array();
    counts.push_back((*synced)->installed);
    counts.push_back((*synced)->pruned);
    co_return Outcome::resolve(std::move(counts));
  };
}

TaskBody install_openclaw_skill(const CommandServices& services) {
  return [settings = settings_of(services)](CallContext ctx) -> asio::awaitable<Outcome> {
    auto slug = ctx.args.text("slug");
    auto jwt = ctx.args.text("jwt");
    auto enterprise = ctx.args.opt_text("enterpriseId");
    auto home = user_skills_home(jwt, enterprise);
    if (!home) co_return Outcome::reject({FailureCode::failed, home.error().display()});
    auto state = ctx.app.state<OpenclawState>();
    if (!state) co_return Outcome::reject(shutting_down());
    // Must stay a named local: the slug is released when `turn` is destroyed, which here is after
    // install_skill has finished.
    auto turn = co_await SlugTurn::take(state, slug);
    // An empty turn means the wait was cut short, so nothing was reserved and the install must not
    // begin.
    if (!turn.held()) co_return Outcome::reject(shutting_down());
    const cloud_client::Endpoint endpoint(core_base(ctx.app), settings->spawn.core);
    const std::optional<std::string> no_digest;
    // The archive is fetched from the same core as the rest of the install; for the slug "demo"
    // the path below it ends in store/skills/demo/archive.
    const std::string location = endpoint.below({"api", "v1", "openclaw", "store", "skills", slug, "archive"}).base();
    auto installed = co_await ar::install_skill(ctx.rt, endpoint, enterprise, no_digest, jwt, *home, slug, location);
    if (!installed) co_return Outcome::reject({FailureCode::failed, fmt::format("install skill {}: {}", slug, installed.error().outermost())});
    co_return Outcome::resolve(nullptr);
  };
}

TaskBody uninstall_openclaw_skill() {
  return [](CallContext ctx) -> asio::awaitable<Outcome> {
    auto slug = ctx.args.text("slug");
    // The skills home of the user this app last started a gateway for, else the shared one.
    std::optional<std::string> user_key;
    if (auto state = ctx.app.state<OpenclawState>()) {
      std::lock_guard lock(state->mutex);
      user_key = state->bound_user_key;
    }
    auto root = ar::vorlix_home();
    // Replaces the shared root only when a start has recorded a user. The check below then covers
    // whichever of the two roots was chosen.
    if (user_key) root = ar::openclaw_user_root(*user_key);
    if (!root) co_return Outcome::reject({FailureCode::failed, root.error().display()});
    const fs::path home = ar::default_skills_home(*root);
    // Captures copies of the path and slug, since the removal runs on a blocking thread and
    // touches files.
    auto remove = [home, slug] { return ar::uninstall_skill(home, slug); };
    auto removed = co_await runtime::on_blocking(ctx.rt.blocking, std::move(remove));
    if (!removed) co_return Outcome::reject({FailureCode::failed, fmt::format("uninstall skill {}: {}", slug, removed.error().outermost())});
    co_return Outcome::resolve(nullptr);
  };
}

TaskBody refresh_openclaw_jwt() {
  return [](CallContext ctx) -> asio::awaitable<Outcome> {
    (void)ctx.args.text("jwt");
    (void)ctx.args.opt_text("enterpriseId");
    co_return Outcome::resolve(nullptr);
  };
}

}  // namespace vorlix::desktop
