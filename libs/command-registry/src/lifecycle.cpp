/*
 * Defines the lifecycle commands and the test for whether a recorded browser still runs. Launch
 * and close only carry an AppHandler, so their work happens in the desktop program. List and
 * status read the shared state once per call, pass over entries with pid 0, and report a browser
 * as running only after is_recorded_browser_alive confirms it. Neither writes the state, so a
 * stale entry is left out or reported as not running, but stays recorded.
 */
#include "vorlix/command_registry/lifecycle.h"

#include <utility>

#include <fmt/format.h>

#include "vorlix/command_registry/sorted_object.h"
#include "vorlix/browser_registry/host.h"
#include "vorlix/json/member.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::command_registry::lifecycle {
namespace {

namespace reg = browser_registry;

// verb serves twice: "launch" gives the name "lifecycle.launch" and the target of
// AppHandler{"invoke", "launch"}. It is therefore copied, not moved.
CommandSpec app_command(std::string verb, std::string summary, std::string example) {
  return CommandSpec{"lifecycle." + verb, Namespace::lifecycle, std::move(summary),
                     {required_arg("account_id", ArgType::string, "账号 ID")}, {std::move(example)},
                     AppHandler{"invoke", verb}};
}

// The file read goes to the blocking pool so it does not stall the coroutine's executor. rt is a
// reference and must outlive the await; both callers pass the one in their own engines parameter.
asio::awaitable<reg::SharedState> read_state(const runtime::RunTime& rt) {
  auto read = [] { return reg::read_shared_state(); };
  co_return co_await runtime::on_blocking(rt.blocking, std::move(read));
}

}  // namespace

std::vector<CommandSpec> specs() {
  std::vector<CommandSpec> out;
  out.push_back(app_command("launch", "启动账号浏览器(经 app daemon,含 Extension/Session/Cookie 同步)",
                            "vorlix seller browser launch <acct>"));
  out.push_back(app_command("close", "关闭账号浏览器(经 app daemon,触发 Final Sync)",
                            "vorlix seller browser close <acct>"));
  out.push_back(CommandSpec{"lifecycle.list", Namespace::lifecycle, "列出所有运行中的账号浏览器(读 state.json)", {},
                            {"vorlix seller browser list"}, FnHandler{list}});
  out.push_back(CommandSpec{"lifecycle.status", Namespace::lifecycle, "查询单个账号浏览器状态",
                            {required_arg("account_id", ArgType::string, "账号 ID")},
                            {"vorlix seller browser status <acct>"}, FnHandler{status}});
  return out;
}

asio::awaitable<bool> is_recorded_browser_alive(reg::BrowserState entry, Engines engines) {
  // The cheap local test comes first, so a dead pid costs no DevTools request.
  if (!reg::is_pid_alive(entry.pid)) co_return false;
  // Without a DevTools port there is nothing to prove the pid against.
  if (entry.cdp_port == 0) co_return true;
  // Only the loopback port is asked; the recorded URL is compared, never connected to.
  auto captured = co_await cdp::BrowserInstance::capture(engines.rt.blocking, engines.devtools.http,
                                                         fmt::format("127.0.0.1:{}", entry.cdp_port));
  // A live pid whose recorded port gives no usable answer counts as not running.
  if (!captured) co_return false;
  // Another browser that has taken over the port reports a different endpoint and is turned away
  // here. An entry without a recorded URL skips this comparison and relies on the process check.
  if (!entry.cdp_url.empty() && captured->ws_endpoint() != entry.cdp_url) co_return false;
  // Ties the browser on the port to the recorded pid. An error from this step means not alive and
  // is not passed on.
  auto proven = co_await captured->verify_process(engines.rt.blocking, entry.pid, engines.devtools.limits);
  co_return proven.has_value();
}

asio::awaitable<CommandResult> list(json::Json, CommandCtx, Engines engines) {
  const reg::SharedState state = co_await read_state(engines.rt);
  json::Json running = json::Json::array();
  // Entries are checked one after another, so the time taken grows with the number of recorded
  // browsers.
  for (const auto& [account_id, raw] : state) {
    reg::BrowserState entry = reg::browser_state_of(account_id, raw);
    // Pid 0 names no browser; to the null signal it would mean the caller's own process group.
    if (entry.pid == 0) continue;
    // The list shows a missing port or URL as null, where status shows 0 and "".
    const std::uint32_t pid = entry.pid;
    // The fields needed for the reply are copied out before entry is moved into the check below.
    const auto cdp_port = entry.cdp_port_number;
    const auto cdp_url = entry.cdp_url_stored == reg::Stored::typed ? std::optional(entry.cdp_url) : std::nullopt;
    auto check = is_recorded_browser_alive(std::move(entry), engines);
    if (!co_await std::move(check)) continue;
    running.push_back(detail::sorted_object({
        {"accountId", account_id},
        {"cdpPort", cdp_port ? json::Json(*cdp_port) : json::Json(nullptr)},
        {"cdpUrl", cdp_url ? json::Json(*cdp_url) : json::Json(nullptr)},
        {"pid", pid},
    }));
  }
  co_return detail::sorted_object({{"running", std::move(running)}});
}

asio::awaitable<CommandResult> status(json::Json args, CommandCtx, Engines engines) {
  const std::string account_id = json::text_member(args, "account_id").value_or("");
  const reg::SharedState state = co_await read_state(engines.rt);
  if (auto found = reg::find_browser_state(state, account_id)) {
    // state and found both outlive the co_await below, so this reference is still valid after
    // resuming. The check gets its own copy.
    const reg::BrowserState& entry = *found;
    if (entry.pid != 0) {
      auto check = is_recorded_browser_alive(entry, engines);
      if (co_await std::move(check)) {
        co_return detail::sorted_object({
            {"accountId", account_id},
            {"cdpPort", entry.cdp_port},
            {"cdpUrl", entry.cdp_url},
            {"pid", entry.pid},
            {"profileId", entry.profile_id},
            {"running", true},
        });
      }
    }
  }
  // An unknown account, a pid of 0 and a failed liveness check all end here, so the caller gets a
  // normal reply, not an error.
  co_return detail::sorted_object({{"accountId", account_id}, {"running", false}});
}

}  // namespace vorlix::command_registry::lifecycle
