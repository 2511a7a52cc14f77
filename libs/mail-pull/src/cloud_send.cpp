/*
 * Sends one JSON request to the cloud by running the blocking HTTP client on the pool in `access`,
 * so the awaiting coroutine's thread stays free.
 */
#include "cloud_send.h"

#include "vorlix/http/client.h"
#include "vorlix/runtime/blocking.h"

namespace vorlix::mail_pull::detail {

boost::asio::awaitable<std::expected<CloudReply, std::string>> cloud_send(const CloudAccess& access, std::string method,
                                                                          std::string url, json::Json body,
                                                                          std::chrono::milliseconds limit) {
  auto request = http::Request::json(std::move(method), std::move(url), body);
  request.bearer = access.token;
  request.timeout = limit;
  request.ca_file = access.ca_file;
  request.proxy = http::Proxy::off;
  // The closure owns the request, since it runs on another thread.
  auto exchange = [request = std::move(request)] { return http::send(request); };
  auto reply = co_await runtime::on_blocking(access.blocking, std::move(exchange));
  // Only transport failures become errors; a 500 is returned as a reply.
  if (!reply) co_return std::unexpected(reply.error().message);
  co_return CloudReply{reply->status, std::move(reply->body)};
}

}  // namespace vorlix::mail_pull::detail
