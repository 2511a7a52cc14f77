// Fetching a shop's launch-login package: up to three tries, the token resolved again
// around every request, the reply classified into the preflight's failures.

#include <optional>
#include <utility>

#include "preflight_internal.h"
#include "vorlix/cloud_client/client.h"
#include "vorlix/launch/preflight.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/runtime/timeout.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;
using json::Json;

// Far beyond any real package; a reply past it is treated as unreadable.
constexpr std::size_t kMaxPackageBytes = 4 * 1024 * 1024;

// One request: token, GET, classification, token again. Runs on the blocking pool.
PreflightResult<Json> one_try(const cloud_client::Endpoint& cloud, const std::string& shop_id, const std::string& token,
                              bool had_session, const PackageClient& client) {
  auto bearer = current_token(token, had_session);
  if (!bearer) return std::unexpected(bearer.error());

  auto request = cloud_client::Call::get({"seller", "shops", shop_id, "launch-login-package"})
                     .with_bearer(std::move(*bearer))
                     .with_limit(client.timeout)
                     .with_max_body(kMaxPackageBytes);
  request.connect_limit = client.connect_timeout;

  std::optional<int> refused_status;
  std::string body;
  cloud_client::StreamHandlers handlers;
  handlers.on_head = [&](const cloud_client::Head& head) -> Status {
    // Only a 2xx body is read; any other status ends the exchange here.
    if (!head.ok()) {
      refused_status = head.status;
      return fail("status");
    }
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> Status {
    if (body.size() + piece.size() > kMaxPackageBytes) return fail("too large");
    body.append(piece);
    return {};
  };
  auto head = cloud_client::stream(cloud, request, handlers);

  PreflightResult<Json> outcome;
  if (refused_status) {
    outcome = std::unexpected(preflight_failure::for_status(*refused_status));
  } else if (!head && !head.error().refused && !head.error().head_seen) {
    outcome = std::unexpected(head.error().error.kind == cloud_client::CloudErrc::invalid_request
                                  ? preflight_failure::client_unavailable()
                                  : preflight_failure::no_response());
  } else if (!head) {
    outcome = std::unexpected(preflight_failure::unreadable_reply());
  } else if (auto package = parse_login_package(body); !package) {
    outcome = std::unexpected(preflight_failure::unreadable_reply());
  } else if (auto valid = validate_package(*package); !valid) {
    outcome = std::unexpected(valid.error());
  } else {
    outcome = std::move(*package);
  }

  // A sign-out or a change of user during the request drops even a good package.
  if (auto again = current_token(token, had_session); !again) return std::unexpected(again.error());
  return outcome;
}

asio::awaitable<void> timer_pause(std::chrono::milliseconds d) { co_await runtime::sleep_for(d); }

}  // namespace

asio::awaitable<PreflightResult<Json>> read_login_package(asio::any_io_executor blocking, std::string base,
                                                          std::string token, std::string shop_id,
                                                          PackageClient client, bool had_session,
                                                          PreflightSettings settings) {
  // The shop id stands in for both ids: it goes into the path, so it must pass the id rule.
  if (auto valid = validate_target(base, shop_id, shop_id, settings.production.base()); !valid) {
    co_return std::unexpected(valid.error());
  }
  const Pause pause = settings.pause ? settings.pause : Pause(timer_pause);

  constexpr int kTries = 3;
  for (int attempt = 0;; ++attempt) {
    auto request = [cloud = settings.production, shop_id, token, had_session, client] {
      return one_try(cloud, shop_id, token, had_session, client);
    };
    auto outcome = co_await runtime::on_blocking(blocking, std::move(request));
    if (outcome || !outcome.error().retryable || attempt + 1 == kTries) co_return outcome;
    co_await pause(kRetryPauses[attempt]);
  }
}

}  // namespace vorlix::launch
