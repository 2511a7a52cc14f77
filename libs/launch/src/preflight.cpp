/*
 * Checks before a launch that an account's login can go ahead, turning login_work errors into
 * preflight failures. ensure_login_ready validates the target, chooses a token and finds its
 * owner, then either accepts a recent pass from the cache or reads the login package. A new pass
 * is recorded only after the token has been chosen successfully a second time.
 */
#include "vorlix/launch/preflight.h"

#include <optional>
#include <utility>

#include "vorlix/jwt/claims.h"
#include "vorlix/login_work/login_package.h"
#include "vorlix/runtime/blocking.h"
#include "vorlix/session/store.h"

namespace vorlix::launch {
namespace {

namespace asio = boost::asio;
using json::Json;

// Callers may supply their own clock; the steady clock otherwise keeps wall-clock changes from
// ageing or renewing cached passes.
ReadinessCache::Instant now_of(const PreflightSettings& settings) {
  return settings.now ? settings.now() : std::chrono::steady_clock::now();
}

}  // namespace

PreflightStatus validate_target(std::string_view base, std::string_view shop_id, std::string_view profile_id,
                                std::string_view production_base) {
  auto checked = login_work::check_target(base, shop_id, profile_id, production_base);
  if (!checked) return std::unexpected(preflight_failure::of(checked.error()));
  return {};
}

PreflightResult<std::string> current_token(std::string_view token, bool had_session) {
  auto chosen = login_work::package_token(token, had_session);
  if (!chosen) return std::unexpected(preflight_failure::of(chosen.error()));
  return std::move(*chosen);
}

PreflightStatus validate_package(const Json& package) {
  auto checked = login_work::validate_package(package);
  if (!checked) return std::unexpected(preflight_failure::of(checked.error()));
  return {};
}

// Strings and settings are taken by value so they live in the coroutine frame across its
// suspensions.
asio::awaitable<PreflightStatus> ensure_login_ready(asio::any_io_executor blocking, std::string base,
                                                    std::string token, std::string shop_id, std::string profile_id,
                                                    PreflightSettings settings) {
  if (auto valid = validate_target(base, shop_id, profile_id, settings.production.base()); !valid) {
    co_return std::unexpected(valid.error());
  }
  auto resolve = [token]() -> PreflightResult<std::pair<bool, std::string>> {
    // Read once and reused below, so the package read and the recheck work from the session state
    // seen here.
    const bool had_session = session::store::read().has_value();
    auto chosen = current_token(token, had_session);
    if (!chosen) return std::unexpected(chosen.error());
    return std::pair{had_session, std::move(*chosen)};
  };
  auto resolved = co_await runtime::on_blocking(blocking, std::move(resolve));
  if (!resolved) co_return std::unexpected(resolved.error());
  const bool had_session = resolved->first;

  auto owner = jwt::owner_of(resolved->second);
  if (!owner) co_return std::unexpected(preflight_failure::owner_unknown());

  // The owner is part of the key, so one user's pass does not count for another on the same shop
  // and profile.
  const ReadinessCache::Key key{std::move(*owner), shop_id, profile_id};
  // A hit skips only the package read; target, token and owner were already checked on this call.
  // A null cache turns this shortcut off.
  if (settings.ready && settings.ready->fresh(key, now_of(settings))) co_return PreflightStatus{};

  auto package = co_await login_work::read_login_package(blocking, settings.production, base, token, shop_id,
                                                         settings.client, had_session, settings.pause);
  if (!package) co_return std::unexpected(preflight_failure::of(package.error()));

  // The login may change while the package is being read, so the token is chosen again. Only
  // success matters here; the token itself is dropped.
  auto recheck = [token, had_session] { return current_token(token, had_session); };
  auto still = co_await runtime::on_blocking(blocking, std::move(recheck));
  if (!still) co_return std::unexpected(still.error());

  // The clock is read again, so the pass ages from the end of the check rather than its start.
  if (settings.ready) settings.ready->record(key, now_of(settings));
  co_return PreflightStatus{};
}

}  // namespace vorlix::launch
