#include "vorlix/attached_accounts/clear_data.h"

#include "calls.h"
#include "vorlix/cdp/session.h"
#include "vorlix/cookie_sync/client.h"
#include "vorlix/json/member.h"
#include "vorlix/sync_engine/coordinator.h"

namespace vorlix::attached_accounts {

namespace asio = boost::asio;
using json::Json;

namespace {

constexpr char kCloudPatchFailed[] = "当前浏览器Cookie已清理，但云端同步失败，重新启动可能恢复旧登录态";

asio::awaitable<Status> clear_cookies(const ClearEnv& env, const ClearInputs& in, cdp::CdpSession& session) {
  auto domains = detail::strings_of(json::member(in.scope, "domains"));
  if (!domains) co_return vorlix::fail("缺少清理域名");
  auto deleted = co_await detail::delete_cookies_in(session, *domains);
  if (!deleted) co_return vorlix::fail(deleted.error().message);
  auto removal = std::move(*deleted);
  if (in.parent.temporary) co_return Status{};
  const auto profile = json::text_member(in.scope, "profileId");
  if (!profile) co_return vorlix::fail("环境标识缺失");
  const std::string profile_id = *profile;

  auto client = cookie_sync::SellerCookieClient::create(env.access.at(in.base), in.jwt);
  if (!client) co_return vorlix::fail("SellerCookieClient: " + client.error().message());
  auto state = co_await client->fetch(env.rt.blocking, profile_id);
  if (!state) co_return vorlix::fail("fetch browser-state: " + state.error().message());
  auto cloud = state->parsed_cookies();
  if (!cloud) co_return vorlix::fail("parse cookies JSON: " + cloud.error().message());
  std::vector<std::string> scope;
  for (const auto& d : *domains) scope.push_back(detail::domain_host(d));
  for (auto c : *cloud) {
    if (!detail::in_scope(detail::domain_host(c.domain), scope)) continue;
    c.value.clear();
    removal.push_back(std::move(c));
  }

  cookie_sync::CookieDiff diff;
  diff.removed = removal;
  auto patch = [client = *client, blocking = env.rt.blocking, profile_id,
                diff](std::optional<std::int64_t> expected) -> asio::awaitable<Result<std::int64_t>> {
    auto reply = co_await client.patch_cookies_versioned(blocking, profile_id, expected, diff);
    if (!reply) co_return vorlix::fail(reply.error().message());
    co_return reply->cookie_version;
  };
  // With the parent's sync in this process the patch expects its confirmed version and
  // the baseline follows, so its next upload neither conflicts nor brings them back.
  Result<std::int64_t> patched;
  auto co = env.sync ? env.sync->find(in.parent_id) : nullptr;
  if (co && co->profile_id() == profile_id) {
    patched = co_await co->remove_in_cloud(patch, removal);
  } else {
    patched = co_await patch(std::nullopt);
  }
  if (!patched) co_return vorlix::fail(kCloudPatchFailed);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> clear_browser_data(ClearEnv env, ClearInputs in) {
  auto session = co_await cdp::cdp_connect(env.rt.blocking, "http://127.0.0.1:" + std::to_string(in.cdp_port));
  if (!session) co_return vorlix::fail(session.error().message());
  Status result;
  if (in.kind == "httpCache") {
    if (auto r = co_await cdp::send_recv(*session, "Network.clearBrowserCache", Json::object()); !r) {
      result = vorlix::fail(r.error().message());
    }
  } else if (in.kind == "siteStorage") {
    const auto* domains = json::member(in.scope, "domains");
    if (!domains || !domains->is_array()) {
      result = vorlix::fail("缺少清理域名");
    } else {
      for (const auto& d : *domains) {
        Json params = {{"domain", d}, {"storageTypes", std::string(kSiteStorageTypes)}};
        if (auto r = co_await cdp::send_recv(*session, "Storage.clearDataForDomain", params); !r) {
          result = vorlix::fail(r.error().message());
          break;
        }
      }
    }
  } else if (in.kind == "cookies") {
    result = co_await clear_cookies(env, in, *session);
  } else {
    result = vorlix::fail("不支持的清理类型");
  }
  co_await cdp::close(std::move(*session));
  co_return result;
}

}  // namespace vorlix::attached_accounts
