#include "launch_failure.h"

#include <optional>

#include "vorlix/json/json.h"

namespace vorlix::desktop {
namespace {

using launch::LaunchError;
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

std::optional<std::string_view> by_cloud_code(std::string_view code) {
  if (code.empty()) return std::nullopt;
  for (auto known : kCloudCodes) {
    if (code == known) return known;
  }
  for (auto part : kBindingCodes) {
    if (code.find(part) != std::string_view::npos) return "ENVIRONMENT_MISMATCH";
  }
  return std::nullopt;
}

// A refusal by its HTTP status, when the status alone says what the user should do.
std::optional<std::string_view> by_status(int status) {
  if (status == 401) return "AUTH_EXPIRED";
  if (status == 403) return "ACCESS_DENIED";
  if (status == 404) return "ACCOUNT_NOT_FOUND";
  if (status == 429) return "REQUEST_THROTTLED";
  if (status >= 500 && status <= 599) return "SERVER_UNAVAILABLE";
  return std::nullopt;
}

std::string_view by_cloud(CloudErrc kind, int status) {
  switch (kind) {
    case CloudErrc::network:
    case CloudErrc::timeout:
    case CloudErrc::cancelled: return "NETWORK_UNAVAILABLE";
    case CloudErrc::throttled: return "REQUEST_THROTTLED";
    case CloudErrc::server: return "SERVER_UNAVAILABLE";
    case CloudErrc::unauthorized: return "AUTH_EXPIRED";
    case CloudErrc::rejected: return by_status(status).value_or("BROWSER_START_FAILED");
    case CloudErrc::bad_reply:
    case CloudErrc::too_large: return "SERVER_UNAVAILABLE";
    case CloudErrc::invalid_request: return "BROWSER_START_FAILED";
  }
  return "BROWSER_START_FAILED";
}

std::string_view by_claim(SyncErrc kind, int status) {
  switch (kind) {
    case SyncErrc::network: return status == 429 ? "REQUEST_THROTTLED" : status != 0 ? "SERVER_UNAVAILABLE" : "NETWORK_UNAVAILABLE";
    case SyncErrc::paused: return "ACCOUNT_SYNC_PAUSED";
    case SyncErrc::blocked: return "AUTH_EXPIRED";
    case SyncErrc::binding_lost: return "ENVIRONMENT_MISMATCH";
    // A cloud that does not know the claim's calls is older than this client.
    case SyncErrc::claim_lost: return status == 404 ? "RUNTIME_UPGRADE_REQUIRED" : "BROWSER_START_FAILED";
    case SyncErrc::failed: return by_status(status).value_or("BROWSER_START_FAILED");
    case SyncErrc::lease_revoked: return "BROWSER_START_FAILED";
  }
  return "BROWSER_START_FAILED";
}

std::string_view by_policy(PolicyKind kind, int status) {
  switch (kind) {
    case PolicyKind::unreachable: return "NETWORK_UNAVAILABLE";
    case PolicyKind::refused: return by_status(status).value_or("ACCESS_DENIED");
    case PolicyKind::invalid_reply: return "SERVER_UNAVAILABLE";
    case PolicyKind::unsupported: return "RUNTIME_UPGRADE_REQUIRED";
  }
  return "BROWSER_START_FAILED";
}

}  // namespace

std::string_view launch_failure_code(const LaunchError& error) {
  if (error.preflight) return error.preflight->code;
  if (auto known = by_cloud_code(error.code)) return *known;
  switch (error.kind) {
    case Kind::refused: return "ENVIRONMENT_MISMATCH";
    case Kind::already_running: return "BROWSER_ALREADY_RUNNING";
    // Each tells the person to sign the client in again.
    case Kind::signed_out:
    case Kind::user_switched:
    case Kind::owner_unknown:
    case Kind::sign_in_expired: return "AUTH_EXPIRED";
    case Kind::cloud:
      if (auto kind = error.cloud()) return by_cloud(*kind, error.status);
      return by_status(error.status).value_or("BROWSER_START_FAILED");
    case Kind::bad_reply: return "SERVER_UNAVAILABLE";
    case Kind::lease_unverified: return "NETWORK_UNAVAILABLE";
    case Kind::lease_expired: return by_status(error.status).value_or("BROWSER_START_FAILED");
    case Kind::claim:
      if (auto kind = error.claim()) return by_claim(*kind, error.status);
      return "BROWSER_START_FAILED";
    case Kind::policy:
      if (auto kind = error.policy()) return by_policy(*kind, error.status);
      return "BROWSER_START_FAILED";
    case Kind::binary: return "BROWSER_BINARY_UNAVAILABLE";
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
    case Kind::not_registered: return "BROWSER_START_FAILED";
  }
  return "BROWSER_START_FAILED";
}

std::string launch_rejection(const LaunchError& error) {
  if (error.preflight) return error.message;
  json::Json out = json::Json::object();
  out["code"] = std::string(launch_failure_code(error));
  out["message"] = error.message;
  return json::dump_compact(out);
}

}  // namespace vorlix::desktop
