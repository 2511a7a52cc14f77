#pragma once
// What a failed step of an account's sync means for the run. The kind decides whether
// the account's automation is withdrawn (revoke), whether a later pass may get past it
// (retry), and which phase the account shows; the text is the sentence the user sees
// and decides nothing.
//
//   auto beat = co_await co->heartbeat();
//   if (!beat && network_failure(beat.error().kind)) co->fail(beat.error(), true);
//   else if (!beat) co->revoke(beat.error());

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "vorlix/cdp/error.h"

namespace vorlix::account_claim {

enum class SyncErrc {
  failed,         // a step that a later pass may get past (a refused or unreadable reply, a browser error)
  network,        // the cloud could not be reached, or is busy for now: retried, the claim kept
  paused,         // an administrator paused the account, or must look at it
  blocked,        // this client cannot go on: signed out or switched user, an old session protocol
  lease_revoked,  // the cloud took the claim back
  claim_lost,     // the claim moved on or can never be used again: a conflict, another member, a receipt
                  // for someone else, a server or client too old
  binding_lost,   // the browser, its process or the account directory is no longer the claim's own
};

struct SyncFailure {
  SyncErrc kind = SyncErrc::failed;
  std::string message;  // the sentence recorded and shown
  int status = 0;       // the cloud's HTTP status, when the cloud refused
  std::string code;     // the cloud's own code, when it gave one
};

template <class T>
using SyncResult = std::expected<T, SyncFailure>;
using SyncOutcome = std::expected<void, SyncFailure>;

inline std::unexpected<SyncFailure> sync_fail(SyncErrc kind, std::string text) {
  return std::unexpected(SyncFailure{kind, std::move(text)});
}

// How a failed sync pass is handled.
struct FailureRoute {
  bool revoke = false;     // withdraw the account's automation: no retry can fix it
  bool retryable = false;  // recorded as a temporary failure
};
FailureRoute route_sync_failure(SyncErrc kind);

// The cloud could not be reached or asked to wait: the next heartbeat tries again.
bool network_failure(SyncErrc kind);

// The phase a recorded failure shows (outside local mode): "admin_paused",
// "binding_conflict", "lease_lost", else "error" when retryable and "blocked" when not.
std::string_view failure_phase(SyncErrc kind, bool retryable);

// A DevTools error as the sync sees it: the browser at the port no longer being the
// bound one is a lost binding, anything else a failed step.
SyncFailure failure_of(const cdp::CdpError& error);

}  // namespace vorlix::account_claim
