#pragma once
// Runs a login playbook against one page. Every effect goes through the two
// interfaces the caller supplies: the page driver (`CdpExecutor`) and the services
// (`InterpreterDeps`); the interpreter knows nothing of DevTools or the cloud.
//
//   auto logged_in = co_await login_dsl::interpreter::run(playbook, driver, services,
//                                                         json::Json{{"username", u}, {"password", p}});
//   if (!logged_in) co_return fail(logged_in.error().display());
//
// A run is strictly sequential and stops at the first error, as soon as a
// checkLoggedIn step finds the user logged in, or when the steps end. Nothing is
// undone on an error.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/login_dsl/ops.h"

namespace vorlix::login_dsl {

namespace asio = boost::asio;

// The page driver. An element reference is whatever `wait_for` answered; the
// interpreter hands it back unchanged to fill, click and text_content.
class CdpExecutor {
 public:
  virtual ~CdpExecutor() = default;
  // Named `goto` in the playbook language, which C++ reserves.
  virtual asio::awaitable<Status> goto_(std::string url) = 0;
  // An element reference, or nothing when no alternative matched within the limit
  // (not an error); an error means probing the page failed.
  virtual asio::awaitable<Result<std::optional<std::string>>> wait_for(std::vector<std::string> selectors,
                                                                       std::uint64_t timeout_ms) = 0;
  virtual asio::awaitable<Status> fill(std::string element, std::string value) = 0;
  virtual asio::awaitable<Status> click(std::string element) = 0;
  virtual asio::awaitable<Status> press(std::string key) = 0;
  virtual asio::awaitable<Result<std::string>> text_content(std::string element) = 0;
  // "email" or "totp": succeeds only when the page is at a one-time-code challenge of
  // that kind; called right before a code of that kind is fetched.
  virtual asio::awaitable<Status> bind_otp_challenge(std::string kind) = 0;
  virtual asio::awaitable<Status> show_banner(std::string phase, std::string text) = 0;
  // The page's cookies as one JSON text, handed unchanged to persist_cookies.
  virtual asio::awaitable<Result<std::string>> dump_cookies() = 0;
};

// The services.
class InterpreterDeps {
 public:
  virtual ~InterpreterDeps() = default;
  // The e-mail one-time code; the limit bounds the wait, after which it fails.
  virtual asio::awaitable<Result<std::string>> fetch_otp(std::uint64_t timeout_ms) = 0;
  virtual asio::awaitable<Result<std::string>> fetch_totp() = 0;
  virtual asio::awaitable<Status> persist_cookies(std::string cookies_json) = 0;
};

namespace interpreter {

struct InterpreterError {
  enum class Variant { Cdp, Deps, Failed, MissingSelector, ElementNotFound };
  Variant variant;
  std::string text;  // driver or service text, fail reason, or selector key

  bool operator==(const InterpreterError&) const = default;

  // `Variant("text")`, the text quoted with \" \\ \t \r \n \0 and \u{hex} escapes
  // for other non-printable characters: what the user and the browser agent are shown.
  std::string display() const;
};

std::string_view variant_name(InterpreterError::Variant variant);

using Variables = std::map<std::string, std::string>;

template <class T>
using RunResult = std::expected<T, InterpreterError>;

// The string members of `variables` (any other JSON value: none) become the run's
// variables. The result is whether a checkLoggedIn step found the user logged in.
asio::awaitable<RunResult<bool>> run(const ops::Playbook& playbook, CdpExecutor& executor, InterpreterDeps& deps,
                                     const json::Json& variables);

// Runs `steps` in order; calls itself for the branch an ifSelector step chooses.
asio::awaitable<RunResult<void>> exec_steps(const std::vector<ops::DslStep>& steps, CdpExecutor& executor,
                                            const ops::Playbook& playbook, bool& logged_in, Variables& variables,
                                            InterpreterDeps& deps);

// "" → "", "$name" → the variable (empty when unset), anything else unchanged.
std::string resolve_ref(std::string_view value_ref, const Variables& variables);

// The selector key's alternatives (exact match), or MissingSelector with the key.
RunResult<std::vector<std::string>> sel(const ops::Playbook& playbook, std::string_view selector_key);

// Time limits the steps give wait_for when the playbook names none.
inline constexpr std::uint64_t kWaitDefaultMs = 15000;
inline constexpr std::uint64_t kElementLimitMs = 15000;  // fill and click
inline constexpr std::uint64_t kCheckLoggedInMs = 3000;
inline constexpr std::uint64_t kIfSelectorDefaultMs = 5000;
inline constexpr std::uint64_t kFetchOtpDefaultMs = 120000;

}  // namespace interpreter
}  // namespace vorlix::login_dsl
