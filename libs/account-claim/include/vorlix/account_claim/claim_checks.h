#pragma once
// Checks of a held claim that the sync engine's heartbeat and access checks share.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/account_claim/failure.h"
#include "vorlix/error/error.h"

namespace vorlix::account_claim {

// The account directory is still the claim's own; a directory that is not is a lost
// binding. Run on the blocking pool.
boost::asio::awaitable<SyncOutcome> owner_check(boost::asio::any_io_executor blocking, AccountRuntime runtime);

// A token refusal: the signed-in user is no longer the coordinator's (or signed in at all).
SyncFailure signed_out(std::string message);

}  // namespace vorlix::account_claim
