// A launch of an account whose browser already runs: the browser is handed back only
// when this process's coordinator still owns it for this user and the cloud still
// grants the claim.
#include "engine_internal.h"
#include "vorlix/launch/results.h"
#include "vorlix/launch/services.h"

namespace vorlix::launch::detail {

namespace asio = boost::asio;

asio::awaitable<LaunchOutcome<BrowserLaunchResult>> reuse_running_browser(const LaunchEnv& env,
                                                                          const BrowserLaunchParams& params,
                                                                          browser_registry::BrowserState entry) {
  auto& sync = env.services->sync();
  auto checked = sync.verify_reuse(params.account_id, params.profile_id, entry.pid, params.api_token);
  if (auto reusable = co_await std::move(checked); !reusable) {
    co_return std::unexpected(LaunchError::of_claim(LaunchError::Step::reuse, reusable.error()));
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
