/*
 * Runs a login playbook step by step against a page driver and a set of services, and answers
 * whether the run saw the seller signed in. run turns the caller's JSON into the variable table
 * and calls exec_steps, which hands each step's op to a StepRunner; an ifSelector step calls
 * exec_steps again for its branch. The logged-in flag and the variables are shared by reference
 * across those levels, so a code fetched in a branch can be typed by a later outer step, and a
 * flag set in a branch ends the outer list too. The first error ends the run and travels up
 * unchanged, its variant telling where it arose.
 */
#include "vorlix/login_dsl/interpreter.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorlix/text/utf8.h"

namespace vorlix::login_dsl::interpreter {
namespace {

using Variant = InterpreterError::Variant;
using namespace ops;

// Gives the bare unexpected, which converts to a RunResult of whatever value type the calling
// method returns.
std::unexpected<InterpreterError> error(Variant variant, std::string text) {
  return std::unexpected(InterpreterError{variant, std::move(text)});
}

// Lower case by the Unicode tables of the C.UTF-8 locale, whatever the process's
// locale is; ASCII only should that locale be missing.
std::string unicode_lower(std::string_view text) {
  // Created once, at the first call, and kept for the life of the process; a null handle selects
  // the ASCII branch below.
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto decoded = text::decode_utf8(text);
    // An undecodable byte becomes U+FFFD and is skipped alone, so the loop moves on and the text
    // after it is still compared.
    char32_t c = decoded ? decoded->code_point : U'\uFFFD';
    text.remove_prefix(decoded ? decoded->length : 1);
    char32_t lower = c;
    if (kUtf8 != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), kUtf8));
    } else if (c >= U'A' && c <= U'Z') {
      lower = c - U'A' + U'a';
    }
    text::append_utf8(out, lower);
  }
  return out;
}

// A reader refuses longer waits; a playbook built in code is held to the same bound
// rather than overflowing the clock (which would not wait at all).
asio::awaitable<void> pause(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(std::min(ms, ops::kMaxDurationMs)));
  // A cancelled run ends here (the wait throws): no later step may touch the page.
  co_await timer.async_wait(asio::use_awaitable);
}

// One step; `stop` is set when the run must end with success at once.
struct StepRunner {
  // The members are references into the frame of exec_steps or its callers, so a runner must not
  // outlive the exec_steps call that made it.
  CdpExecutor& executor;
  const Playbook& playbook;
  // Set by a checkLoggedIn step and read by exec_steps after each step; nested lists share the
  // same flag.
  bool& logged_in;
  Variables& variables;
  InterpreterDeps& deps;

  // wait_for's answer: an error, or whether an element appeared (and which).
  asio::awaitable<RunResult<std::optional<std::string>>> find(const std::vector<std::string>& list,
                                                              std::uint64_t limit) {
    auto found = co_await executor.wait_for(list, limit);
    if (!found) co_return error(Variant::Cdp, std::move(found.error().message));
    co_return std::move(*found);
  }

  // The element of a wait, fill or click step; ElementNotFound when it did not appear.
  asio::awaitable<RunResult<std::string>> element(const std::string& key, std::uint64_t limit) {
    // The key is looked up before the driver is called, so a step naming an unknown selector fails
    // without touching the page.
    auto list = sel(playbook, key);
    if (!list) co_return std::unexpected(std::move(list.error()));
    auto found = co_await find(*list, limit);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The error carries the playbook's key, not the CSS alternatives that were tried.
    if (!*found) co_return error(Variant::ElementNotFound, key);
    co_return std::move(**found);
  }

  // Turns a driver status into a step result, keeping only the message and marking it as Cdp.
  static RunResult<void> cdp(const Status& status) {
    if (!status) return error(Variant::Cdp, status.error().message);
    return {};
  }

  asio::awaitable<RunResult<void>> operator()(const Goto& step) {
    // The URL goes out as written: a "$name" inside it is not resolved, unlike the value of a fill
    // step.
    co_return cdp(co_await executor.goto_(step.url));
  }

  asio::awaitable<RunResult<void>> operator()(const Wait& step) {
    // Only the appearance matters here; the selector that matched is dropped.
    auto found = co_await element(step.selector_key, step.timeout_ms.value_or(kWaitDefaultMs));
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return RunResult<void>{};
  }

  asio::awaitable<RunResult<void>> operator()(const Fill& step) {
    auto found = co_await element(step.selector_key, kElementLimitMs);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // The reference is resolved when the step runs, not when the playbook is read, so a code
    // stored by an earlier fetch step is seen.
    co_return cdp(co_await executor.fill(std::move(*found), resolve_ref(step.value_ref, variables)));
  }

  asio::awaitable<RunResult<void>> operator()(const Click& step) {
    auto found = co_await element(step.selector_key, kElementLimitMs);
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return cdp(co_await executor.click(std::move(*found)));
  }

  asio::awaitable<RunResult<void>> operator()(const Press& step) { co_return cdp(co_await executor.press(step.key)); }

  asio::awaitable<RunResult<void>> operator()(const Sleep& step) {
    co_await pause(step.ms);
    co_return RunResult<void>{};
  }

  asio::awaitable<RunResult<void>> operator()(const CheckLoggedIn& step) {
    auto list = sel(playbook, step.selector_key);
    if (!list) co_return std::unexpected(std::move(list.error()));
    auto found = co_await find(*list, kCheckLoggedInMs);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // A missing element is not an error here: the flag stays false and the list goes on.
    if (!*found) co_return RunResult<void>{};
    if (step.not_text) {
      auto text = co_await executor.text_content(std::move(**found));
      if (!text) co_return error(Variant::Cdp, std::move(text.error().message));
      // Both sides are lowered, so "SIGN in" matches "Hello, sign In please" and the seller counts
      // as not logged in. An empty not_text is found in every text and so has the same effect.
      if (unicode_lower(*text).find(unicode_lower(*step.not_text)) != std::string::npos) {
        co_return RunResult<void>{};
      }
    }
    logged_in = true;
    co_return RunResult<void>{};
  }

  asio::awaitable<RunResult<void>> operator()(const IfSelector& step) {
    auto list = sel(playbook, step.selector_key);
    if (!list) co_return std::unexpected(std::move(list.error()));
    auto found = co_await find(*list, step.timeout_ms.value_or(kIfSelectorDefaultMs));
    if (!found) co_return std::unexpected(std::move(found.error()));
    // A branch left out of the playbook is an empty list, so taking it does nothing and the outer
    // list continues.
    const auto& branch = *found ? step.then : step.else_;
    co_return co_await exec_steps(branch, executor, playbook, logged_in, variables, deps);
  }

  asio::awaitable<RunResult<void>> operator()(const FetchOtp& step) {
    // Binding comes before the fetch, so when it fails no code is requested.
    if (auto bound = co_await executor.bind_otp_challenge("email"); !bound) {
      co_return error(Variant::Cdp, std::move(bound.error().message));
    }
    auto code = co_await deps.fetch_otp(step.timeout_ms.value_or(kFetchOtpDefaultMs));
    if (!code) co_return error(Variant::Deps, std::move(code.error().message));
    // Assignment replaces an earlier code of the same name: after two fetches without `as`,
    // "$_otp" gives the second.
    variables[step.as.value_or("_otp")] = std::move(*code);
    co_return RunResult<void>{};
  }

  asio::awaitable<RunResult<void>> operator()(const FetchTotp& step) {
    if (auto bound = co_await executor.bind_otp_challenge("totp"); !bound) {
      co_return error(Variant::Cdp, std::move(bound.error().message));
    }
    auto code = co_await deps.fetch_totp();
    if (!code) co_return error(Variant::Deps, std::move(code.error().message));
    variables[step.as.value_or("_totp")] = std::move(*code);
    co_return RunResult<void>{};
  }

  asio::awaitable<RunResult<void>> operator()(const PersistCookies&) {
    auto cookies = co_await executor.dump_cookies();
    if (!cookies) co_return error(Variant::Cdp, std::move(cookies.error().message));
    // From here a failure belongs to the services, so it is reported as Deps, while a failed dump
    // above is Cdp.
    if (auto stored = co_await deps.persist_cookies(std::move(*cookies)); !stored) {
      co_return error(Variant::Deps, std::move(stored.error().message));
    }
    co_return RunResult<void>{};
  }

  asio::awaitable<RunResult<void>> operator()(const Banner& step) {
    co_return cdp(co_await executor.show_banner(step.phase, step.text.value_or("")));
  }

  asio::awaitable<RunResult<void>> operator()(const Fail& step) {
    co_return error(Variant::Failed, step.reason.value_or(""));
  }
};

}  // namespace

std::string resolve_ref(std::string_view value_ref, const Variables& variables) {
  if (value_ref.empty()) return {};
  if (value_ref.front() != '$') return std::string(value_ref);
  // A lone "$" looks up the variable whose name is empty.
  auto found = variables.find(std::string(value_ref.substr(1)));
  // An unset variable gives an empty text rather than an error, so a fill step then types nothing.
  return found == variables.end() ? std::string() : found->second;
}

// Exact, case-sensitive lookup that returns a copy of the list. A key with an empty list is found;
// only an absent key is MissingSelector.
RunResult<std::vector<std::string>> sel(const Playbook& playbook, std::string_view selector_key) {
  auto found = playbook.selectors.find(std::string(selector_key));
  if (found == playbook.selectors.end()) return error(Variant::MissingSelector, std::string(selector_key));
  return found->second;
}

asio::awaitable<RunResult<void>> exec_steps(const std::vector<DslStep>& steps, CdpExecutor& executor,
                                            const Playbook& playbook, bool& logged_in, Variables& variables,
                                            InterpreterDeps& deps) {
  StepRunner runner{executor, playbook, logged_in, variables, deps};
  for (const auto& step : steps) {
    // Each step is its own coroutine frame, so a nested branch costs heap, not stack.
    auto dispatch = [&runner](const auto& op) { return runner(op); };
    // The visit only creates the step's coroutine, which starts at the co_await below; the step
    // and the runner it refers to must stay alive until then.
    auto next = std::visit(dispatch, step.op);
    auto done = co_await std::move(next);
    if (!done) co_return done;
    // Checked after each step, so a flag set inside a nested branch also stops the lists around
    // it, with success.
    if (logged_in) co_return RunResult<void>{};
  }
  co_return RunResult<void>{};
}

asio::awaitable<RunResult<bool>> run(const Playbook& playbook, CdpExecutor& executor, InterpreterDeps& deps,
                                     const json::Json& variables) {
  Variables vars;
  if (variables.is_object()) {
    for (const auto& [key, value] : variables.items()) {
      // Values that are not strings are dropped, so with {"n": 5} a "$n" resolves to the empty
      // text.
      if (value.is_string()) vars[key] = value.get<std::string>();
    }
  }
  bool logged_in = false;
  auto done = co_await exec_steps(playbook.steps, executor, playbook, logged_in, vars, deps);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // False is still a successful run: the steps ended without an error and without a checkLoggedIn
  // that held.
  co_return logged_in;
}

}  // namespace vorlix::login_dsl::interpreter
