#include "vorlix/agent_runtime/attach_or_spawn.h"

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "vorlix/agent_runtime/coordinator.h"
#include "vorlix/agent_runtime/paths.h"
#include "vorlix/agent_runtime/session_guard.h"
#include "vorlix/agent_runtime/singleton.h"
#include "vorlix/agent_runtime/shutdown.h"
#include "vorlix/cloud_client/api_root.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/http/client.h"
#include "vorlix/json/member.h"
#include "vorlix/log/log.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::agent_runtime {

namespace asio = boost::asio;

namespace {

using Out = RuntimeResult<RuntimeAcquired>;

// Whether the running gateway's recorded owner is `user_key`, and whether it outlived
// the app that started it.
std::pair<bool, bool> owner_and_orphan(const std::string& user_key) {
  if (!bound_matches(user_key)) return {false, false};
  auto dir = vorlix_runtime_dir();
  if (!dir) return {true, false};
  auto pid = read_runtime_file(*dir / kPidFile);
  auto number = pid ? parse_pid(*pid) : std::nullopt;
  return {true, number && is_orphan_gateway(*number)};
}

// An attach attempt: an endpoint this user may take, the identity error, or nothing.
// Only a gateway whose recorded owner is this very user key is taken, however sure the
// key is: a key without an organisation (or subject) must not reach another user's
// agents, channel secrets and history; such a user gets a gateway of their own.
asio::awaitable<std::optional<Out>> attach_attempt(const runtime::RunTime& rt, const std::string& user_key,
                                                   const HealthLimits& health) {
  auto endpoint = co_await try_attach_existing(rt, health);
  if (!endpoint) co_return std::nullopt;
  // A gateway that outlived the app that started it is this user's, but nobody stops it
  // any more: the start replaces it (the spawn's clean-up stops it) with one it owns.
  const auto [ours, orphan] = co_await runtime::on_blocking(rt.blocking, owner_and_orphan, user_key);
  if (!ours) co_return std::nullopt;
  if (orphan) {
    log::info("[openclaw] the running gateway outlived the app that started it; starting this app's own");
    co_return std::nullopt;
  }
  if (auto same = ensure_current_identity(user_key); !same) co_return Out(std::unexpected(same.error()));
  co_return Out(RuntimeAcquired(std::move(*endpoint)));
}

// Tells each phase once, however often the install reports it.
class PhaseReporter {
 public:
  explicit PhaseReporter(StartPhaseFn fn) : fn_(std::move(fn)) {}
  void operator()(StartPhase phase) {
    if (!fn_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->told && *state_->told >= phase) return;
      state_->told = phase;
    }
    fn_(phase);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<StartPhase> told;
  };
  StartPhaseFn fn_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

asio::awaitable<Out> spawn_work(runtime::RunTime rt, SpawnOpts opts, CoordinatorSettings settings, PhaseReporter phase,
                                StartRetryFn on_retry) {
  InstallOptions install = settings.install;
  install.core = cloud_client::Endpoint(opts.core_base, settings.spawn.core);
  install.jwt = opts.jwt;
  install.progress = [phase, outer = settings.install.progress](const InstallProgress& p) mutable {
    if (p.stage == "downloading" || p.stage == "verifying" || p.stage == "extracting") phase(StartPhase::downloading);
    if (outer) outer(p);
  };
  auto installed = co_await ensure_installed_impl(rt, std::move(install));
  if (!installed) co_return Out(runtime_error(RuntimeErrc::install, installed.error().full()));
  // Arguments are made before the co_await: g++ 12 copies temporaries inside it bitwise.
  const cloud_client::Endpoint core(opts.core_base, settings.spawn.core);
  auto llm = co_await fetch_enterprise_default_llm(core, opts.jwt);
  if (auto same = ensure_current_identity(opts.user_key); !same) co_return Out(std::unexpected(same.error()));
  const std::string user_key = opts.user_key;
  phase(StartPhase::starting);
  auto spawned = co_await spawn_runtime_impl(rt, std::move(opts), std::move(*installed), std::move(llm), settings.spawn,
                                             std::move(on_retry));
  if (!spawned) co_return Out(runtime_error(RuntimeErrc::spawn, spawned.error().full()));
  if (auto same = ensure_current_identity(user_key); !same) {
    // The user left while the gateway started: it must not serve the next one.
    auto stop = [](SpawnedRuntime& gateway, const StopLimits& limits) {
      (void)shutdown_singleton(limits);
      (void)gateway.child.wait();
    };
    co_await runtime::on_blocking(rt.blocking, stop, std::move(*spawned), settings.spawn.stop);
    co_return Out(std::unexpected(same.error()));
  }
  co_return Out(RuntimeAcquired(std::move(*spawned)));
}

}  // namespace

std::string_view phase_name(StartPhase phase) {
  switch (phase) {
    case StartPhase::checking: return "checking";
    case StartPhase::downloading: return "downloading";
    case StartPhase::starting: return "starting";
  }
  return "checking";
}

asio::awaitable<Out> attach_or_spawn(runtime::RunTime rt, SpawnOpts opts, CoordinatorSettings settings,
                                     StartPhaseFn on_phase, StartRetryFn on_retry) {
  PhaseReporter phase(std::move(on_phase));
  phase(StartPhase::checking);
  if (auto same = ensure_current_identity(opts.user_key); !same) co_return Out(std::unexpected(same.error()));
  if (auto attached = co_await attach_attempt(rt, opts.user_key, settings.attach_health)) co_return std::move(*attached);

  auto acquire = [] { return SpawnLock::try_acquire(); };
  auto lock = co_await runtime::on_blocking(rt.blocking, std::move(acquire));
  if (!lock) co_return Out(std::unexpected(lock.error()));
  if (*lock) {
    // Another process may have finished its spawn just before the lock came free.
    if (auto attached = co_await attach_attempt(rt, opts.user_key, settings.attach_health)) {
      co_return std::move(*attached);
    }
    const auto limit = settings.spawn_limit;
    auto result = co_await runtime::with_timeout(spawn_work(rt, std::move(opts), std::move(settings), phase, std::move(on_retry)), limit);
    lock->reset();
    if (!result) co_return Out(runtime_error(RuntimeErrc::other, "openclaw spawn 超时(1800s),已释放单例锁;请重试"));
    co_return std::move(*result);
  }
  for (int i = 0; i < settings.attach_attempts; ++i) {
    if (!co_await runtime::sleep_for(settings.attach_pause)) break;
    if (auto attached = co_await attach_attempt(rt, opts.user_key, settings.attach_health)) {
      co_return std::move(*attached);
    }
  }
  co_return Out(runtime_error(RuntimeErrc::no_runtime_available));
}

asio::awaitable<std::optional<EnterpriseDefaultLlm>> fetch_enterprise_default_llm(cloud_client::Endpoint core,
                                                                                std::string jwt) {
  cloud_client::Call call;
  for (const char* p : {"platform", "openclaw", "llm-config", "default"}) call.path.emplace_back(p);
  call.bearer = jwt;
  call.limit = std::chrono::seconds(5);
  auto reply = co_await cloud_client::async_send(cloud_client::api_root(core), std::move(call));
  if (!reply) {
    const auto& e = reply.error();
    if (e.status != 0 && e.kind != cloud_client::CloudErrc::too_large) {
      log::warn("[openclaw] enterprise default LLM endpoint {} (用上游 fallback)", http::status_text(e.status));
    } else {
      log::warn("[openclaw] fetch enterprise default LLM failed: {} (用上游 fallback)", cloud_client::describe(e));
    }
    co_return std::nullopt;
  }
  auto doc = json::parse(reply->body, {.duplicates = json::Duplicates::last_wins});
  if (!doc) {
    log::warn("[openclaw] parse default LLM response failed: {}", doc.error().message);
    co_return std::nullopt;
  }
  auto provider = json::text_member(*doc, "provider");
  auto model = json::text_member(*doc, "model");
  if (!provider || !model) co_return std::nullopt;
  EnterpriseDefaultLlm llm{std::move(*provider), std::move(*model)};
  log::info("[openclaw] enterprise default LLM = {}/{}", llm.provider, llm.model);
  co_return llm;
}

}  // namespace vorlix::agent_runtime
