// Fetching and enforcing the account's access policy.

#include "vorlix/access_policy/access_policy.h"

#include <algorithm>
#include <array>

#include "vorlix/cdp/session.h"
#include "vorlix/cloud_client/async.h"
#include "vorlix/json/fields.h"
#include "vorlix/json/member.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/url/url.h"


namespace vorlix::access_policy {

namespace asio = boost::asio;

namespace {

// Turns the cloud's reply into a policy and applies that policy to a running browser over
// DevTools. Fetching sends one authenticated GET, sorts a failure into one of four kinds and hands
// a readable body to the strict parser. Enforcement is a separate step on one endpoint: a passkey
// check first, then page closing, then data clearing on a second connection. It stops at the first
// command that fails, so a failure can leave the work partly done.
constexpr char kUnsupported[] = "服务器尚未支持账号状态隔离，请先升级服务器";
constexpr std::array<std::string_view, 3> kNames = {"allowLocalPasskeys", "deniedDomains", "deniedOrigins"};

// Host names compare without regard to ASCII case: the URL reader lower-cases the
// page's host, and a denied domain written with capitals must still match it.
bool denied_host(std::string_view host, const std::vector<std::string>& denied) {
  // A denied domain covers its subdomains too, but only at a label boundary: "denied.example"
  // matches shop.denied.example and not notdenied.example.
  return std::ranges::any_of(denied, [&](const std::string& d) { return url::host_within(host, d); });
}

}  // namespace

Result<AccountStatePolicy> parse_state_policy(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return vorlix::fail(kUnsupported);
  // The order of kNames is also the order of the array form, so [false,["a"],[]] reads as passkeys
  // forbidden, domain "a" denied and no origins. Reordering the names would change what such a
  // reply means.
  auto fields = json::Fields::of(*value, {"AccountStatePolicy", kNames, true, 3});
  if (!fields) return vorlix::fail(kUnsupported);
  AccountStatePolicy policy;
  auto allow = fields->opt_boolean("allowLocalPasskeys");
  auto domains = fields->strings("deniedDomains");
  auto origins = fields->strings("deniedOrigins");
  // Absent and malformed differ for the flag: a missing one gives a good result holding no value,
  // a wrong type gives an error. Either list missing is an error.
  if (!allow || !domains || !origins) return vorlix::fail(kUnsupported);
  policy.allow_local_passkeys = allow->value_or(true);
  policy.denied_domains = std::move(*domains);
  policy.denied_origins = std::move(*origins);
  return policy;
}

bool StatePolicyError::retryable() const {
  switch (kind) {
    case Kind::unreachable: return true;
    case Kind::refused: return cloud_client::retryable(cloud);
    case Kind::invalid_reply:
    case Kind::unsupported: return false;
  }
  // Reached only if kind holds a value outside the enumerators; such an error is not retried.
  return false;
}

std::string StatePolicyError::message() const {
  switch (kind) {
    case Kind::unreachable: return "无法获取账号状态授权，请联网重试";
    case Kind::refused: return "账号状态授权被拒绝 (" + cloud_client::status_text(cloud.status) + ")";
    case Kind::invalid_reply: return "账号状态授权响应无效";
    case Kind::unsupported: return kUnsupported;
  }
  return kUnsupported;
}

asio::awaitable<PolicyResult<AccountStatePolicy>> fetch_state_policy(cloud_client::Endpoint cloud,
                                                                     std::string profile_id, std::string token) {
  using Kind = StatePolicyError::Kind;
  auto call = cloud_client::Call::get({"browser-states", profile_id, "access-policy"})
                  .with_bearer(std::move(token))
                  .with_limit(std::chrono::seconds(10));
  auto reply = co_await cloud_client::async_send(std::move(cloud), std::move(call));
  if (!reply) {
    // The order decides the kind. A nonzero status means the cloud answered, so 404 is refused;
    // with status 0, a body over the cap is invalid_reply, and what remains, such as a dropped
    // connection, is unreachable.
    const auto kind = reply.error().status != 0                              ? Kind::refused
                      : reply.error().kind == cloud_client::CloudErrc::too_large ? Kind::invalid_reply
                                                                                 : Kind::unreachable;
    co_return std::unexpected(StatePolicyError{kind, std::move(reply.error())});
  }
  // This lenient parse only tells broken JSON from JSON that is no policy. A repeated key passes
  // here and fails in the strict parse below, so it ends as unsupported, not invalid_reply.
  if (!json::parse(reply->body, {.duplicates = json::Duplicates::last_wins})) {
    co_return std::unexpected(StatePolicyError{Kind::invalid_reply});
  }
  auto policy = parse_state_policy(reply->body);
  if (!policy) co_return std::unexpected(StatePolicyError{Kind::unsupported});
  co_return std::move(*policy);
}

asio::awaitable<Status> reconcile_account_state_at(asio::any_io_executor blocking, std::string endpoint,
                                                   AccountStatePolicy policy) {
  // With no domain to deny and passkeys allowed there is nothing to do, so the browser is not
  // contacted.
  if (policy.denied_domains.empty() && policy.allow_local_passkeys) co_return Status{};
  auto session = co_await cdp::cdp_connect(blocking, endpoint);
  if (!session) co_return vorlix::fail(session.error().message());
  // Checked before any page is closed or data cleared, so a browser that fails the proof is left
  // as it was.
  if (!policy.allow_local_passkeys) {
    auto managed = co_await cdp::send_recv(*session, "WebAuthn.getManagedPolicy", json::Json::object());
    if (!managed) co_return vorlix::fail("此浏览器不支持本机 Passkey 限制，请更新浏览器");
    // Only an explicit false proves the restriction holds.
    if (json::member_or_null(*managed, "localAuthenticatorsAllowed") != json::Json(false)) {
      co_return vorlix::fail("浏览器未执行本机 Passkey 限制，已拒绝启动");
    }
  }
  auto targets = co_await cdp::send_recv(*session, "Target.getTargets", json::Json::object());
  if (!targets) co_return vorlix::fail(targets.error().message());
  const json::Json* infos = json::member(*targets, "targetInfos");
  if (infos == nullptr || !infos->is_array()) co_return vorlix::fail("Invalid target response");
  for (const auto& t : *infos) {
    auto target_url = json::text_member(t, "url");
    if (!target_url) continue;
    auto parsed = url::parse_absolute(*target_url);
    // Targets whose URL has no host, such as about:blank, cannot match a domain and are passed
    // over.
    if (!parsed || !parsed->host || parsed->host->empty()) continue;
    if (!denied_host(*parsed->host, policy.denied_domains)) continue;
    // A missing type also differs from "page", so only targets that name themselves pages are
    // closed.
    if (json::text_member(t, "type") != "page") continue;
    json::Json params = {{"targetId", json::member_or_null(t, "targetId")}};
    if (auto closed = co_await cdp::send_recv(*session, "Target.closeTarget", params); !closed) {
      co_return vorlix::fail(closed.error().message());
    }
  }
  // The session is moved away here and must not be used afterwards; the clearing below has its own
  // connection.
  co_await cdp::close(std::move(*session));
  auto second = co_await cdp::cdp_connect(blocking, endpoint);
  if (!second) co_return vorlix::fail(second.error().message());
  // Clearing follows closing because a page still open could write its data again. Each domain is
  // sent as the policy spells it, capitals included.
  for (const auto& d : policy.denied_domains) {
    json::Json params = {{"domain", d}, {"storageTypes", "all"}};
    if (auto cleared = co_await cdp::send_recv(*second, "Storage.clearDataForDomain", params); !cleared) {
      co_return vorlix::fail(cleared.error().message());
    }
  }
  co_await cdp::close(std::move(*second));
  co_return Status{};
}

}  // namespace vorlix::access_policy
