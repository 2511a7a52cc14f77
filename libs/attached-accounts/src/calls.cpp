#include "calls.h"

#include <algorithm>

#include "vorlix/cloud_client/async.h"
#include "vorlix/json/member.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/url/url.h"

namespace vorlix::attached_accounts::detail {

namespace asio = boost::asio;
using json::Json;

asio::awaitable<Result<http::Response>> send(asio::any_io_executor blocking, http::Request request) {
  auto work = [request = std::move(request)] { return http::send(request); };
  co_return co_await runtime::on_blocking(blocking, std::move(work));
}

asio::awaitable<cloud_client::CloudResult<cloud_client::Reply>> post_json(cloud_client::Endpoint resource,
                                                                          std::string leaf, Json body,
                                                                          std::string token,
                                                                          std::chrono::milliseconds limit) {
  auto call = cloud_client::Call::post({leaf})
                  .with_json_text(json::dump_compact(body))
                  .with_bearer(std::move(token))
                  .with_limit(limit);
  co_return co_await cloud_client::async_send(std::move(resource), std::move(call));
}

std::string domain_host(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  std::string out(domain);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool in_scope(std::string_view host, const std::vector<std::string>& domains) {
  return std::ranges::any_of(domains, [&](const std::string& d) { return url::host_within(host, d); });
}

std::optional<std::vector<std::string>> strings_of(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

asio::awaitable<Result<std::vector<cookie_sync::CookieRecord>>> delete_cookies_in(
    cdp::CdpSession& session, const std::vector<std::string>& domains) {
  auto all = co_await cdp::send_recv(session, "Network.getAllCookies", Json::object());
  if (!all) co_return vorlix::fail(all.error().message());
  const auto* cookies = json::member(*all, "cookies");
  if (!cookies || !cookies->is_array()) co_return vorlix::fail("Cookie响应无效");
  std::vector<std::string> scope;
  for (const auto& d : domains) scope.push_back(domain_host(d));
  std::vector<const Json*> doomed;
  for (const auto& c : *cookies) {
    const auto* domain = json::member(c, "domain");
    const std::string host = domain && domain->is_string() ? domain_host(domain->get<std::string>()) : std::string();
    if (in_scope(host, scope)) doomed.push_back(&c);
  }
  // Every check before the first deletion, so a bad entry never leaves half a scope deleted.
  for (const auto* c : doomed) {
    const auto* name = json::member(*c, "name");
    if (!name || !name->is_string()) co_return vorlix::fail("Cookie名称无效");
    const auto* domain = json::member(*c, "domain");
    if (!domain || !domain->is_string()) co_return vorlix::fail("Cookie域名无效");
  }
  std::vector<cookie_sync::CookieRecord> removed;
  for (const auto* c : doomed) {
    Json params = Json::object();
    params["name"] = *json::member(*c, "name");
    params["domain"] = *json::member(*c, "domain");
    const auto* path = json::member(*c, "path");
    if (path) params["path"] = *path;
    if (const auto* partition = json::member(*c, "partitionKey")) params["partitionKey"] = *partition;
    if (auto deleted = co_await cdp::send_recv(session, "Network.deleteCookies", params); !deleted) {
      co_return vorlix::fail(deleted.error().message());
    }
    cookie_sync::CookieRecord record;
    record.name = params["name"].get<std::string>();
    record.domain = params["domain"].get<std::string>();
    record.path = json::text_member(*c, "path").value_or("/");
    removed.push_back(std::move(record));
  }
  co_return removed;
}

}  // namespace vorlix::attached_accounts::detail
