#pragma once
// Vouching for an account's running browser to a local program that is about to drive
// it (the command-line program's browser commands): the signed-in desktop session, the
// account's recorded browser, and the sync engine's checks that it is the verified
// browser this app bound for that user. Answers {"accountId", "cdpUrl"}.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon_control.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/session/session.h"

namespace vorlix::desktop {

struct AttestDeps {
  runtime::RunTime rt;
  // The app's coordinators.
  const sync_engine::Registry* sync = nullptr;
  // The stored desktop session (blocking); empty: the session store's.
  std::function<std::optional<session::Session>()> read_session;
};

// Failures: "请重新登录客户端" (no fresh session), "账号浏览器未启动" (no recorded
// browser), else the sync engine's own text; a failure of the bound-access check is
// recorded on the account's coordinator (a failure, or a revocation).
boost::asio::awaitable<ControlResult> runtime_attest(std::string account_id, AttestDeps deps);

}  // namespace vorlix::desktop
