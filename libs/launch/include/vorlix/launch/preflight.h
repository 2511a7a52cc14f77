#pragma once
// Login preflight: before an account's browser starts, ask the cloud whether the
// signed-in user may use the account and whether its launch-login package (stored
// credentials and login playbook) is complete. A passed check is remembered for 30 s
// per user, shop and profile. Every failure is a LoginPreflightFailure; nothing is
// logged, and the bearer token travels only in the request's Authorization header.
//
//   auto ready = co_await launch::ensure_login_ready(rt.blocking, base, token, shop_id, profile_id);
//   if (!ready) co_return Outcome::reject_value(ready.error().to_json());

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/json/json.h"
#include "vorlix/launch/preflight_failure.h"
#include "vorlix/launch/readiness.h"

namespace vorlix::launch {

using PreflightStatus = std::expected<void, LoginPreflightFailure>;
template <class T>
using PreflightResult = std::expected<T, LoginPreflightFailure>;

// The package requests' limits: 3 s to connect, 5 s for the whole exchange until the
// body is read (never through a proxy: the endpoint's rule).
struct PackageClient {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds timeout{5000};
};

// A wait between tries (a timer wait unless a test puts its own in).
using Pause = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

struct PreflightSettings {
  // The only API base the preflight sends a token to, and how it is reached.
  cloud_client::Endpoint production{cloud_client::kDefaultProductionApiBase};
  std::function<ReadinessCache::Instant()> now;  // empty: std::chrono::steady_clock
  Pause pause;                                   // empty: a timer wait
  ReadinessCache* ready = nullptr;               // the app's; null: no pass is remembered
  PackageClient client;
};

// The pauses after a first and a second retryable failure.
inline constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(250),
                                                             std::chrono::milliseconds(750)};

// Ids made only of ASCII letters, digits, '_' and '-' (checked first, shop then
// profile), and a base equal byte for byte to `production_base` once trailing '/' are gone.
PreflightStatus validate_target(std::string_view base, std::string_view shop_id, std::string_view profile_id,
                                std::string_view production_base = cloud_client::kDefaultProductionApiBase);

// The token to send now (the login assistant's token rule over the stored session);
// any refusal is AUTH_EXPIRED. Reads the session file: blocking.
PreflightResult<std::string> current_token(std::string_view token, bool had_session);

// A launch-login package's JSON text as every reader of it takes it: a key repeated
// within an object keeps its last value. The parser's text on failure.
Result<json::Json> parse_login_package(std::string_view body);

// A non-blank "username", a non-empty "password", and a "dsl" with at least one step
// and a non-blank string among each of its "login.emailInput" and "login.passwordInput"
// selectors.
PreflightStatus validate_package(const json::Json& package);

// GET {base}/seller/shops/{shop}/launch-login-package, up to three tries (pauses of
// 250 ms and 750 ms after retryable failures), resolving the token before and after
// every try. `had_session`: whether a session was stored when the caller's check began.
boost::asio::awaitable<PreflightResult<json::Json>> read_login_package(boost::asio::any_io_executor blocking,
                                                                       std::string base, std::string token,
                                                                       std::string shop_id, PackageClient client,
                                                                       bool had_session,
                                                                       PreflightSettings settings = {});

// The full preflight; a fresh pass of the same user, shop and profile answers at once.
boost::asio::awaitable<PreflightStatus> ensure_login_ready(boost::asio::any_io_executor blocking, std::string base,
                                                           std::string token, std::string shop_id,
                                                           std::string profile_id, PreflightSettings settings = {});

}  // namespace vorlix::launch
