#include "vorlix/login/core_deps.h"

#include <utility>

#include "vorlix/http/client.h"
#include "vorlix/log/log.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/text/percent.h"

namespace vorlix::login {

CoreDeps::CoreDeps(asio::any_io_executor blocking, std::string base, std::string jwt, std::string shop_id,
                   EmailOtpSession email_otp, Timing timing)
    : blocking_(std::move(blocking)),
      base_(std::move(base)),
      jwt_(std::move(jwt)),
      shop_id_(std::move(shop_id)),
      email_otp_(std::move(email_otp)),
      timing_(timing) {}

std::string CoreDeps::shop_url(std::string_view tail) const {
  std::string base = base_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The shop id stays one path segment whatever it holds.
  return base + "/seller/shops/" + text::percent_encode(shop_id_, text::PercentSet::all_but_unreserved()) +
         std::string(tail);
}

asio::awaitable<Result<std::string>> CoreDeps::fetch_otp(std::uint64_t timeout_ms) {
  co_return co_await email_otp_.fetch_with_interval(blocking_, base_, jwt_, shop_id_, timeout_ms,
                                                    timing_.otp_interval);
}

asio::awaitable<Result<std::string>> CoreDeps::fetch_totp() {
  http::Request request;
  request.method = "POST";
  request.url = shop_url("/totp");
  request.bearer = jwt_;
  request.timeout = timing_.request_limit;
  request.proxy = http::Proxy::off;
  request.ca_file = timing_.ca_file;
  auto exchange = [request] { return http::send(request); };
  auto reply = co_await runtime::on_blocking(blocking_, std::move(exchange));
  if (!reply) co_return fail("totp 请求失败: " + reply.error().message);
  if (!reply->ok()) co_return fail("totp HTTP " + http::status_text(reply->status));
  auto body = json::parse(reply->body, {.duplicates = json::Duplicates::last_wins});
  if (!body) co_return fail("totp 响应解析失败: " + body.error().message);
  if (!body->is_object() || !body->contains("code") || !(*body)["code"].is_string()) {
    co_return fail("totp 响应缺少 code");
  }
  co_return (*body)["code"].get<std::string>();
}

asio::awaitable<Status> CoreDeps::persist_cookies(std::string cookies_json) {
  http::Request request;
  request.method = "POST";
  request.url = shop_url("/cookies");
  request.bearer = jwt_;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(cookies_json);
  request.timeout = timing_.request_limit;
  request.proxy = http::Proxy::off;
  request.ca_file = timing_.ca_file;
  auto exchange = [request = std::move(request)] { return http::send(request); };
  auto reply = co_await runtime::on_blocking(blocking_, std::move(exchange));
  if (!reply) {
    log::warn("[auto-login] persist cookies skipped: {}", reply.error().message);
  } else if (!reply->ok()) {
    log::warn("[auto-login] persist cookies skipped: HTTP {}", http::status_text(reply->status));
  }
  co_return Status{};
}

}  // namespace vorlix::login
