#include "launch_failure.h"

#include <optional>

#include "vorlix/json/json.h"

namespace vorlix::desktop {
namespace {

using launch::LaunchError;
using C = FailureCode;
using Kind = LaunchError::Kind;
using cloud_client::CloudErrc;
using account_claim::SyncErrc;
using PolicyKind = access_policy::StatePolicyError::Kind;

// Codes the cloud gives that the page shows as they are.
constexpr std::string_view kCloudCodes[] = {
    "ACCOUNT_HANDOFF_PENDING", "ACCOUNT_SYNC_PAUSED", "COOKIE_COMMIT_CONFLICT", "SNAPSHOT_CONFLICT",
    "RUNTIME_UPGRADE_REQUIRED",
};
// Cloud codes that say the browser, its environment or exit do not belong to the account.
constexpr std::string_view kBindingCodes[] = {"BROWSER_BINDING", "ENVIRONMENT_", "EXIT_BINDING", "SNAPSHOT_UNTRUSTED"};

std::optional<FailureCode> by_cloud_code(std::string_view code) {
  if (code.empty()) return std::nullopt;
  for (auto known : kCloudCodes) {
    if (code == known) return failure_codes::failure_code_from_name(known);
  }
  for (auto part : kBindingCodes) {
    if (code.find(part) != std::string_view::npos) return C::environment_mismatch;
  }
  return std::nullopt;
}

// A refusal by its HTTP status, when the status alone says what the user should do.
std::optional<FailureCode> by_status(int status) {
  if (status == 401) return C::auth_expired;
  if (status == 403) return C::access_denied;
  if (status == 404) return C::account_not_found;
  if (status == 429) return C::request_throttled;
  if (status >= 500 && status <= 599) return C::server_unavailable;
  return std::nullopt;
}

FailureCode by_cloud(CloudErrc kind, int status) {
  switch (kind) {
    case CloudErrc::network:
    case CloudErrc::timeout:
    case CloudErrc::cancelled: return C::network_unavailable;
    case CloudErrc::throttled: return C::request_throttled;
    case CloudErrc::server: return C::server_unavailable;
    case CloudErrc::unauthorized: return C::auth_expired;
    case CloudErrc::rejected: return by_status(status).value_or(C::browser_start_failed);
    case CloudErrc::bad_reply:
    case CloudErrc::too_large: return C::server_unavailable;
    case CloudErrc::invalid_request: return C::browser_start_failed;
  }
  return C::browser_start_failed;
}

FailureCode by_claim(SyncErrc kind, int status) {
  switch (kind) {
    case SyncErrc::network: return status == 429 ? C::request_throttled : status != 0 ? C::server_unavailable : C::network_unavailable;
    case SyncErrc::paused: return C::account_sync_paused;
    case SyncErrc::blocked: return C::auth_expired;
    case SyncErrc::binding_lost: return C::environment_mismatch;
    // A cloud that does not know the claim's calls is older than this client.
    case SyncErrc::claim_lost: return status == 404 ? C::runtime_upgrade_required : C::browser_start_failed;
    case SyncErrc::failed: return by_status(status).value_or(C::browser_start_failed);
    case SyncErrc::lease_revoked: return C::browser_start_failed;
  }
  return C::browser_start_failed;
}

FailureCode by_policy(PolicyKind kind, int status) {
  switch (kind) {
    case PolicyKind::unreachable: return C::network_unavailable;
    case PolicyKind::refused: return by_status(status).value_or(C::access_denied);
    case PolicyKind::invalid_reply: return C::server_unavailable;
    case PolicyKind::unsupported: return C::runtime_upgrade_required;
  }
  return C::browser_start_failed;
}

}  // namespace

FailureCode launch_failure_code(const LaunchError& error) {
  if (error.preflight) {
    return error.preflight->code;
  }
  if (auto known = by_cloud_code(error.code)) return *known;
  switch (error.kind) {
    case Kind::refused: return C::environment_mismatch;
    case Kind::already_running: return C::browser_already_running;
    // Each tells the person to sign the client in again.
    case Kind::signed_out:
    case Kind::user_switched:
    case Kind::owner_unknown:
    case Kind::sign_in_expired: return C::auth_expired;
    case Kind::cloud:
      if (auto kind = error.cloud()) return by_cloud(*kind, error.status);
      return by_status(error.status).value_or(C::browser_start_failed);
    case Kind::bad_reply: return C::server_unavailable;
    case Kind::lease_unverified: return C::network_unavailable;
    case Kind::lease_expired: return by_status(error.status).value_or(C::browser_start_failed);
    case Kind::claim:
      if (auto kind = error.claim()) return by_claim(*kind, error.status);
      return C::browser_start_failed;
    case Kind::policy:
      if (auto kind = error.policy()) return by_policy(*kind, error.status);
      return C::browser_start_failed;
    case Kind::binary: return C::browser_binary_unavailable;
    case Kind::preflight:  // without its failure: nothing more is known
    case Kind::unavailable:
    case Kind::lease_missing:
    case Kind::devtools:
    case Kind::extensions:
    case Kind::local_server:
    case Kind::no_port:
    case Kind::spawn:
    case Kind::not_ready:
    case Kind::exited:
    case Kind::not_registered: return C::browser_start_failed;
  }
  return C::browser_start_failed;
}

Outcome preflight_rejection(const launch::LoginPreflightFailure& failure) {
  return Outcome::reject({failure.code, failure.message}, json::Json{{"retryable", failure.retryable}});
}

Outcome launch_rejection(const LaunchError& error) {
  if (error.preflight) return preflight_rejection(*error.preflight);
  return Outcome::reject({launch_failure_code(error), error.message});
}

}  // namespace vorlix::desktop
