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
#include "vorlix/login_work/login_package.h"

namespace vorlix::launch {

using PreflightStatus = std::expected<void, LoginPreflightFailure>;
template <class T>
using PreflightResult = std::expected<T, LoginPreflightFailure>;

struct PreflightSettings {
  // The only API base the preflight sends a token to, and how it is reached.
  cloud_client::Endpoint production{cloud_client::kDefaultProductionApiBase};
  std::function<ReadinessCache::Instant()> now;  // empty: std::chrono::steady_clock
  login_work::Pause pause;                       // empty: a timer wait
  ReadinessCache* ready = nullptr;               // the app's; null: no pass is remembered
  login_work::PackageClient client;
};

// login_work::check_target with the preflight's texts.
PreflightStatus validate_target(std::string_view base, std::string_view shop_id, std::string_view profile_id,
                                std::string_view production_base = cloud_client::kDefaultProductionApiBase);

// The token to send now (login_work::package_token); any refusal is AUTH_EXPIRED.
// Reads the session file: blocking.
PreflightResult<std::string> current_token(std::string_view token, bool had_session);

// login_work::validate_package with the preflight's texts.
PreflightStatus validate_package(const json::Json& package);

// The full preflight; a fresh pass of the same user, shop and profile answers at once.
boost::asio::awaitable<PreflightStatus> ensure_login_ready(boost::asio::any_io_executor blocking, std::string base,
                                                           std::string token, std::string shop_id,
                                                           std::string profile_id, PreflightSettings settings = {});

}  // namespace vorlix::launch
