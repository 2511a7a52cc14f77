#pragma once
// The cloud session restore of a freshly started, bound account browser: does the
// browser take the cloud snapshot's cookies or keep its own, and is the result
// confirmed. It never fails a launch: nothing means the browser holds the confirmed
// session; a reason text means the browser keeps its local session and the caller puts
// the coordinator into local mode with that reason.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/instance.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/sync_engine/coordinator.h"

namespace vorlix::launch {

boost::asio::awaitable<std::optional<std::string>> prepare_browser_session(
    account_claim::AccountRuntime runtime, std::shared_ptr<sync_engine::Coordinator> coordinator,
    cdp::BrowserInstance instance, bool temporary);

}  // namespace vorlix::launch
