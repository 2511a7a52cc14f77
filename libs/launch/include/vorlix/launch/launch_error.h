#pragma once
// Why a launch of an account browser ended: the step that stopped it, what kind of
// failure that was, the kind the step's own library gave (when it gave one) and the
// sentence the user sees. Callers decide on `step`, `kind` and the cause, never on the
// words of `message`, which is passed on unchanged.
//
//   auto launched = co_await launch::launch_browser_with_extensions(env, std::move(params));
//   if (!launched && launched.error().kind == LaunchError::Kind::lease_expired) ...;  // decide on the kind
//   if (!launched) show(launched.error().message);                                    // the sentence, as written

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vorlix/access_policy/access_policy.h"
#include "vorlix/account_claim/failure.h"
#include "vorlix/cdp/error.h"
#include "vorlix/cloud_client/error.h"
#include "vorlix/launch/preflight_failure.h"
#include "vorlix/session/work_token.h"

namespace vorlix::launch {

struct LaunchError {
  // The step of the launch that stopped it, in the order a launch runs them.
  enum class Step {
    request,    // the request itself: the account, the signed-in user, the app's services and directories
    preflight,  // the login readiness of the account
    authorise,  // the cloud's permission for an agent launch and its launch reply
    reuse,      // the check of the account's browser that already runs
    session,    // the cloud browser session and its lease
    claim,      // the account's runtime claim: acquired, renewed, bound to the browser
    profile,    // the profile: its directories, extensions, local server and browser binary
    policy,     // the account's state policy: fetched, and applied in the browser
    process,    // the browser process: its port, its start, and the proof that it is the launch's own
    readiness,  // the wait until the browser answers on its DevTools port
    monitor,    // the running browser as registered for its monitor (an agent launch reads it back)
  };
  // The cookie restore and the hand-over to the monitor never stop a launch: a restore that
  // fails leaves the browser on its local session, with the result's warning.

  enum class Kind {
    refused,          // the launch's own rule refused it: no account, an id that may not name a directory
    already_running,  // a temporary launch while the account's browser runs
    signed_out,       // no sign-in for the launch: never signed in, or signed out since it started
    user_switched,    // another user signed in since the launch started
    owner_unknown,    // the launch's token names no user the stored session can be matched with
    sign_in_expired,  // the sign-in the launch runs under is no longer fresh
    unavailable,      // something of this machine failed: services, a directory, the random source
    cloud,            // a cloud call failed (see `cloud()`)
    bad_reply,        // the cloud answered, but not what the launch needs
    lease_missing,    // no browser session id to launch under
    lease_unverified, // the lease could not be checked: the cloud did not answer
    lease_expired,    // the cloud no longer grants the browser session
    claim,            // the runtime claim failed (see `claim()`)
    policy,           // the state policy could not be had (see `policy()`) or applied in the browser
    devtools,         // the browser's DevTools failed a check (see `devtools()`)
    preflight,        // the login preflight refused (see `preflight`)
    extensions,       // the profile's extensions could not be made ready
    binary,           // no browser binary could be had
    local_server,     // the launch's local server could not start
    no_port,          // every DevTools port is taken
    spawn,            // the browser process could not be started
    not_ready,        // the browser never answered on its DevTools port
    exited,           // the browser process ended, or its state cannot be read, before it was proven
    not_registered,   // the running browser is missing from the registry
  };

  Step step = Step::request;
  Kind kind = Kind::unavailable;
  std::string message;  // the sentence the user sees, unchanged from where it was written
  // The step's own kind, when its library gave one.
  using Cause = std::variant<std::monostate, cloud_client::CloudErrc, account_claim::SyncErrc,
                             access_policy::StatePolicyError::Kind, cdp::CdpErrc, session::TokenRefusal>;
  Cause cause;
  int status = 0;  // the cloud's HTTP status, when the cloud refused
  std::string code;  // the cloud's own code of its refusal, when it gave one
  std::optional<LoginPreflightFailure> preflight;

  std::optional<cloud_client::CloudErrc> cloud() const { return get<cloud_client::CloudErrc>(); }
  std::optional<account_claim::SyncErrc> claim() const { return get<account_claim::SyncErrc>(); }
  std::optional<access_policy::StatePolicyError::Kind> policy() const {
    return get<access_policy::StatePolicyError::Kind>();
  }
  std::optional<cdp::CdpErrc> devtools() const { return get<cdp::CdpErrc>(); }
  std::optional<session::TokenRefusal> token_refusal() const { return get<session::TokenRefusal>(); }

  static LaunchError of(Step step, Kind kind, std::string message) {
    LaunchError e;
    e.step = step;
    e.kind = kind;
    e.message = std::move(message);
    return e;
  }
  static LaunchError of_cloud(Step step, const cloud_client::CloudError& error, std::string message) {
    LaunchError e = of(step, Kind::cloud, std::move(message));
    e.cause = error.kind;
    e.status = error.status;
    e.code = error.code;
    return e;
  }
  static LaunchError of_claim(Step step, const account_claim::SyncFailure& failure) {
    LaunchError e = of(step, Kind::claim, failure.message);
    e.cause = failure.kind;
    e.status = failure.status;
    e.code = failure.code;
    return e;
  }
  static LaunchError of_policy(Step step, const access_policy::StatePolicyError& error) {
    LaunchError e = of(step, Kind::policy, error.message());
    e.cause = error.kind;
    e.status = error.cloud.status;
    e.code = error.cloud.code;
    return e;
  }
  static LaunchError of_devtools(Step step, const cdp::CdpError& error) {
    LaunchError e = of(step, Kind::devtools, error.message());
    e.cause = error.kind;
    return e;
  }
  // The sign-in's token refused to the launch: each refusal its own kind, its words kept.
  static LaunchError of_token(Step step, const session::TokenRefused& refused) {
    LaunchError e = of(step, kind_of(refused.kind), refused.message);
    e.cause = refused.kind;
    return e;
  }
  static LaunchError of_preflight(LoginPreflightFailure failure) {
    // The command's text for it is the failure as compact JSON.
    LaunchError e = of(Step::preflight, Kind::preflight, failure.to_json().dump());
    e.preflight = std::move(failure);
    return e;
  }

 private:
  static Kind kind_of(session::TokenRefusal refusal) {
    switch (refusal) {
      case session::TokenRefusal::signed_out: return Kind::signed_out;
      case session::TokenRefusal::user_switched: return Kind::user_switched;
      case session::TokenRefusal::owner_unknown: return Kind::owner_unknown;
      case session::TokenRefusal::expired: return Kind::sign_in_expired;
    }
    return Kind::sign_in_expired;
  }
  template <class T>
  std::optional<T> get() const {
    if (const T* value = std::get_if<T>(&cause)) return *value;
    return std::nullopt;
  }
};

template <class T>
using LaunchOutcome = std::expected<T, LaunchError>;
using LaunchStatus = std::expected<void, LaunchError>;

inline std::unexpected<LaunchError> launch_fail(LaunchError::Step step, LaunchError::Kind kind, std::string message) {
  return std::unexpected(LaunchError::of(step, kind, std::move(message)));
}

}  // namespace vorlix::launch
