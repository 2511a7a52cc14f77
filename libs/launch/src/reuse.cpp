// A launch of an account whose browser already runs: the browser is handed back only
// when this process's coordinator still owns it for this user and the cloud still
// grants the claim.
#include "engine_internal.h"
#include "vorlix/launch/results.h"
#include "vorlix/launch/services.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::launch::detail {

namespace asio = boost::asio;

asio::awaitable<Result<BrowserLaunchResult>> reuse_running_browser(const LaunchEnv& env,
                                                                   const BrowserLaunchParams& params,
                                                                   browser_registry::BrowserState entry) {
  auto& sync = env.services->sync();
  auto co = sync.find(params.account_id);
  if (!co) co_return fail("旧浏览器没有可信运行会话，请先关闭再启动");
  const std::string owner = cookie_sync::owner_of(params.api_token).value_or("");
  if (co->profile_id() != params.profile_id || co->owner() != owner || co->is_closed()) {
    co_return fail("已有浏览器归属无法确认，请先关闭旧窗口");
  }
  auto runtime = co->runtime_copy();
  if (!runtime) co_return fail("旧浏览器不支持账号隔离协议，请先关闭");
  auto check_owner = [rt = *runtime] { return rt.verify_local_owner(); };
  if (auto owned = co_await runtime::on_blocking(env.rt.blocking, std::move(check_owner)); !owned) {
    co_return std::unexpected(owned.error());
  }
  auto token = co->token();
  if (!token) co_return std::unexpected(token.error());
  if (auto beat = co_await runtime->heartbeat(env.rt.blocking, *token); !beat) co_return std::unexpected(beat.error());
  auto instance = co->instance_copy();
  if (!instance) co_return fail("浏览器实例尚未确认");
  if (auto same = co_await instance->verify(env.rt.blocking, cdp::HttpClient{}); !same) {
    co_return fail(same.error().message());
  }
  if (auto proven = co_await instance->verify_process(env.rt.blocking, entry.pid); !proven) {
    co_return fail(proven.error().message());
  }

  BrowserLaunchResult result;
  result.pid = entry.pid;
  result.cdp_port = entry.cdp_port;
  result.cdp_url = entry.cdp_url;
  result.user_data_dir = params.user_data_dir.string();
  result.browser_path = params.binary_path.value_or(kLauncherResolved);
  result.session_id = entry.session_id.value_or("");
  result.local_server_port = entry.local_server_port.value_or(0);
  result.local_server_token = entry.local_server_token.value_or("");
  result.sync_warning = sync.local_browser_warning(params.account_id);
  co_return result;
}

}  // namespace vorlix::launch::detail
