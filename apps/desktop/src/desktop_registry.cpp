/*
 * Runs registry commands and browser agent tasks for the desktop and clears away tool sessions
 * whose browsers have closed. The constructor sets up one runner and the engines on top of it;
 * dispatched commands use the full registry, while run_agent pairs the same engines with the
 * registry of built-in commands. login_agent wraps run_agent as a callback for the automatic
 * login. The periodic sweep needs no DesktopRegistry: it builds its own runner and shares
 * end_stale_tool_sessions with the class.
 */
#include "desktop_registry.h"

#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlix/browser_registry/config.h"
#include "vorlix/browser_registry/host.h"
#include "vorlix/browser_registry/state.h"
#include "vorlix/command_registry/api_catalog.h"
#include "vorlix/playwright_runner/pw_verbs.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::desktop {
namespace {

namespace asio = boost::asio;
using json::Json;

// Ties a command name to a control request: verb "switch_panel" becomes the command
// "app.switch_panel", sent as kind "invoke" with the given target. The target has to match one
// that SellerControlHandler::handle knows, or the request is answered as an unknown command.
cr::CommandSpec app_spec(std::string verb, std::string target, std::string summary, std::vector<cr::ArgSpec> args,
                         std::string example) {
  return cr::CommandSpec{"app." + std::move(verb), cr::Namespace::app, std::move(summary), std::move(args),
                         {std::move(example)}, cr::AppHandler{"invoke", std::move(target)}};
}

}  // namespace

std::string cli_api_base() {
  auto config = browser_registry::load_cli_config();
  return config.api_base ? *config.api_base : kDefaultCliApiBase;
}

std::vector<cr::CommandSpec> seller_app_specs() {
  std::vector<cr::CommandSpec> out;
  out.push_back(app_spec("switch_panel", "switch_panel", "切换 seller 桌面端前端面板(需桌面端在跑)",
                         {cr::required_arg("panel", cr::ArgType::string, "目标面板 id")},
                         "vorlix seller app switch-panel health"));
  out.push_back(app_spec("emit", "emit", "给 seller 前端 emit 自定义事件",
                         {cr::required_arg("event", cr::ArgType::string, "事件名"),
                          cr::optional_arg("payload", cr::ArgType::object, nullptr, "事件 payload")},
                         "vorlix seller app emit --event app:refresh"));
  return out;
}

RegistryOptions RegistryOptions::from_environment() {
  RegistryOptions options;
  const auto cloud = cloud_client::Settings::from_environment();
  options.cloud = cr::api_http::Settings::of(cloud);
  options.agent_cloud = cloud.production;
  return options;
}

DesktopRegistry::DesktopRegistry(runtime::RunTime rt, RegistryOptions options)
    : rt_(std::move(rt)),
      options_(std::move(options)),
      registry_(cr::Registry::builtin().with_api_catalog(cr::embedded_api_catalog()).with_app_specs(seller_app_specs())),
      agent_registry_(cr::Registry::builtin()) {
  // The runner is completed before browser_verbs receives it; a field set afterwards need not
  // reach the verbs.
  runner_.rt = rt_;
  runner_.attest = options_.attest ? options_.attest : playwright_runner::pw_cli::attest_over_control(rt_, options_.app);
  runner_.temp_root = options_.temp_root;
  engines_.rt = rt_;
  engines_.cloud = options_.cloud;
  engines_.app = control_client::app_client::app_call(rt_, options_.app);
  engines_.browser = playwright_runner::pw_verbs::browser_verbs(runner_);
}

asio::awaitable<cr::CommandResult> DesktopRegistry::dispatch(std::string command, std::string account_id,
                                                             Json args) const {
  auto run = dispatch_as_user(std::move(command), std::move(account_id), std::move(args), "");
  co_return co_await std::move(run);
}

asio::awaitable<cr::CommandResult> DesktopRegistry::dispatch_as_user(std::string command, std::string account_id,
                                                                     Json args, std::string token) const {
  // Reading the config file blocks, so it runs on the blocking pool and not on the coroutine's
  // thread. It is repeated for each dispatch, so a changed apiBase applies from the next command
  // on.
  auto read_base = [] { return cli_api_base(); };
  std::string base = co_await runtime::on_blocking(rt_.blocking, std::move(read_base));
  cr::CommandCtx ctx{std::move(account_id), std::move(base), std::move(token), kAppName};
  auto run = registry_.dispatch(std::move(command), std::move(args), std::move(ctx), engines_);
  co_return co_await std::move(run);
}

asio::awaitable<browser_agent::agent_loop::AgentOutcome> DesktopRegistry::run_agent(std::string core_base, std::string token,
                                                                         std::string account_id, std::string task,
                                                                         std::optional<std::string> model,
                                                                         std::uint32_t max_steps) const {
  browser_agent::agent_loop::AgentEnv env;
  env.cloud = options_.agent_cloud;
  // A plain pointer into this object, so the DesktopRegistry must outlive the run. login_agent
  // ensures that by holding a shared pointer.
  env.registry = &agent_registry_;
  env.engines = engines_;
  env.temp_root = options_.temp_root;
  // The callbacks carry their own copies of the runner and so do not depend on this object.
  env.browser_endpoint = [runner = runner_](std::string account) {
    return playwright_runner::pw_cli::attested_endpoint(runner, std::move(account));
  };
  env.downloads_back = [runner = runner_](std::string browser_ws) {
    return playwright_runner::pw_verbs::downloads_again(runner, std::move(browser_ws));
  };
  auto run = browser_agent::agent_loop::run_browser_agent_task(std::move(env), std::move(core_base), std::move(token),
                                                     std::move(account_id), std::move(task), std::move(model), max_steps);
  co_return co_await std::move(run);
}

// Expects self to be the shared pointer that owns this registry, since the run goes through self
// and not through this. The coroutine's captures live in the returned function, which therefore
// has to stay alive until a started run has ended.
BrowserAgent DesktopRegistry::login_agent(std::shared_ptr<const DesktopRegistry> self) const {
  return [self = std::move(self)](AgentTask task) -> asio::awaitable<Result<AgentOutcome>> {
    auto run = self->run_agent(std::move(task.base), std::move(task.token), std::move(task.account_id),
                               std::move(task.task), std::move(task.model), task.max_steps);
    auto outcome = co_await std::move(run);
    AgentOutcome out;
    out.final_text = std::move(outcome.final_text);
    // Translates the agent loop's stop reason into the login's own type. A run that ended badly is
    // still returned as a value: callers must look at stop, and llm_error is filled only for that
    // one reason.
    switch (outcome.stop.kind) {
      case browser_agent::agent_loop::StopReason::Kind::answered: out.stop = AgentOutcome::Stop::answered; break;
      case browser_agent::agent_loop::StopReason::Kind::max_steps: out.stop = AgentOutcome::Stop::max_steps; break;
      case browser_agent::agent_loop::StopReason::Kind::llm_error:
        out.stop = AgentOutcome::Stop::llm_error;
        out.llm_error = std::move(outcome.stop.error);
        break;
    }
    co_return out;
  };
}

asio::awaitable<void> DesktopRegistry::end_stale_sessions() const {
  auto sweep = end_stale_tool_sessions(runner_);
  co_await std::move(sweep);
}

// Takes the runner by value because a coroutine keeps its parameters across suspensions, whereas a
// reference could outlive the caller's object.
asio::awaitable<void> end_stale_tool_sessions(playwright_runner::pw_cli::Runner runner) {
  // Gathers the stale names in one job for the blocking pool, as reading the shared state and
  // listing sessions can block. With live sessions {a} and listed sessions {a, b} the result is
  // {b}.
  auto find = [runner] {
    std::set<std::string> live;
    for (const auto& [account, entry] : browser_registry::read_shared_state()) {
      // A record whose browser died (not yet pruned) keeps nothing alive.
      const auto state = browser_registry::browser_state_of(account, entry);
      // A record without a browser address has no session to derive, and one with a dead process
      // is treated as closed. Neither protects a session from being ended.
      if (state.cdp_url.empty() || !browser_registry::is_pid_alive(state.pid)) continue;
      if (auto session = playwright_runner::pw_cli::runtime_session(state.cdp_url)) live.insert(*session);
    }
    std::vector<std::string> stale;
    for (auto& session : playwright_runner::pw_cli::list_sessions(runner)) {
      if (!live.contains(session)) stale.push_back(std::move(session));
    }
    return stale;
  };
  const auto stale = co_await runtime::on_blocking(runner.rt.blocking, std::move(find));
  // Sessions are ended one after another, each awaited before the next starts.
  for (const auto& session : stale) {
    auto ending = playwright_runner::pw_cli::end_session(runner, session);
    co_await std::move(ending);
  }
}

void start_tool_session_sweep(shell::App& app, const runtime::RunTime& rt) {
  auto sweep = app.state<ToolSessionSweep>();
  // Without the managed state there is nowhere to keep the task, so no sweep is started.
  if (!sweep) return;
  playwright_runner::pw_cli::Runner runner;
  runner.rt = rt;
  runner.temp_root = sweep->temp_root;
  // The lambda captures nothing: runner and interval are parameters, so they live in the
  // coroutine's frame after this function has returned.
  auto loop = [](playwright_runner::pw_cli::Runner runner, std::chrono::milliseconds interval) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      auto pass = end_stale_tool_sessions(runner);
      co_await std::move(pass);
      // The pause is counted from the end of a pass, so passes never overlap: with a 10 minute
      // interval and a pass of one minute, passes start 11 minutes apart.
      timer.expires_after(interval);
      // as_tuple hands the cancellation over as an error code, so the loop can end with a plain
      // return instead of an exception.
      auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (waited) co_return;  // cancelled: the app shuts down
    }
  };
  sweep->tasks->spawn(rt.io, loop(std::move(runner), sweep->interval));
}

}  // namespace vorlix::desktop
