/*
 * Turns a failure's kind into what follows from it, a retry, a withdrawal or a shown phase,
 * keeping no state and never reading the message.
 */
#include "vorlix/account_claim/failure.h"

namespace vorlix::account_claim {

FailureRoute route_sync_failure(SyncErrc kind) {
  switch (kind) {
    case SyncErrc::failed:
    case SyncErrc::network: return {.revoke = false, .retryable = true};
    case SyncErrc::paused:
    case SyncErrc::blocked: return {.revoke = false, .retryable = false};
    case SyncErrc::lease_revoked:
    case SyncErrc::claim_lost:
    case SyncErrc::binding_lost: return {.revoke = true, .retryable = false};
  }
  // A value outside the enum gets neither revoke nor retry.
  return {};
}

bool network_failure(SyncErrc kind) { return kind == SyncErrc::network; }

std::string_view failure_phase(SyncErrc kind, bool retryable) {
  switch (kind) {
    case SyncErrc::paused: return "admin_paused";
    case SyncErrc::binding_lost: return "binding_conflict";
    case SyncErrc::lease_revoked: return "lease_lost";
    case SyncErrc::failed:
    case SyncErrc::network:
    case SyncErrc::blocked:
    case SyncErrc::claim_lost: break;
  }
  // The kinds without a phase of their own depend on the flag: network with retryable true shows
  // "error", claim_lost with false shows "blocked".
  return retryable ? "error" : "blocked";
}

SyncFailure failure_of(const cdp::CdpError& error) {
  return SyncFailure{cdp::names_another_browser(error.kind) ? SyncErrc::binding_lost : SyncErrc::failed,
                     error.message()};
}

}  // namespace vorlix::account_claim
