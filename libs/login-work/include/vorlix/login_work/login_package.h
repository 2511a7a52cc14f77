#pragma once
// A shop's launch-login package (its stored credentials and login playbook): the JSON
// text read as every reader takes it, the completeness check, and the fetch from the
// cloud with its retries. A failure carries a kind (and the reply's status); the launch
// preflight turns a kind into the text the user sees (launch/preflight_failure.h).
//
//   auto package = co_await login_work::read_login_package(blocking, cloud, base, token, shop, {}, had_session);
//   if (!package) co_return std::unexpected(launch::preflight_failure::of(package.error()));

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::login_work {

enum class PackageErrc {
  environment_mismatch,  // a shop or profile id is not [A-Za-z0-9_-]+
  base_invalid,          // the API base is not the production base
  no_usable_token,       // the token rule refused
  client_unavailable,    // the request could not be set up
  no_response,           // connection failure or time-out before the reply
  refused,               // a reply outside 200..299 (`status`)
  unreadable_reply,      // a 2xx reply whose body is no JSON, or past the size cap
  username_missing,
  password_missing,
  playbook_incomplete,
};

struct PackageFailure {
  PackageErrc kind = PackageErrc::no_response;
  int status = 0;  // the reply's status (refused only)
  bool operator==(const PackageFailure&) const = default;
};

// Whether the same request may pass later without the user changing anything: the
// network, a reply that could not be read, a busy (429) or failing (5xx) server.
bool retryable(const PackageFailure& failure);

template <class T>
using PackageResult = std::expected<T, PackageFailure>;
using PackageStatus = std::expected<void, PackageFailure>;

// The package requests' limits: 3 s to connect, 5 s for the whole exchange until the
// body is read (never through a proxy: the endpoint's rule).
struct PackageClient {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds timeout{5000};
};

// A wait between tries (a timer wait unless a test puts its own in).
using Pause = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// The pauses after a first and a second retryable failure.
inline constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(250),
                                                             std::chrono::milliseconds(750)};

// Ids made only of ASCII letters, digits, '_' and '-' (checked first, shop then
// profile), and a base equal byte for byte to `production_base` once trailing '/' are gone.
PackageStatus check_target(std::string_view base, std::string_view shop_id, std::string_view profile_id,
                           std::string_view production_base);

// The token to send now (the login token rule over the stored session). Reads the
// session file: blocking.
PackageResult<std::string> package_token(std::string_view token, bool had_session);

// A launch-login package's JSON text as every reader of it takes it: a key repeated
// within an object keeps its last value. The parser's text on failure.
Result<json::Json> parse_login_package(std::string_view body);

// A non-blank "username", a non-empty "password", and a "dsl" with at least one step
// and a non-blank string among each of its "login.emailInput" and "login.passwordInput"
// selectors.
PackageStatus validate_package(const json::Json& package);

// GET {base}/seller/shops/{shop}/launch-login-package from `cloud` (whose base `base`
// must name), up to three tries (pauses of 250 ms and 750 ms after retryable failures),
// resolving the token before and after every try. `had_session`: whether a session was
// stored when the caller's check began. An empty `pause` waits on a timer.
boost::asio::awaitable<PackageResult<json::Json>> read_login_package(boost::asio::any_io_executor blocking,
                                                                     cloud_client::Endpoint cloud, std::string base,
                                                                     std::string token, std::string shop_id,
                                                                     PackageClient client, bool had_session,
                                                                     Pause pause = {});

}  // namespace vorlix::login_work
