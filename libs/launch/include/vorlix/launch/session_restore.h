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
#include "vorlix/cookie_sync/account_runtime.h"
#include "vorlix/cookie_sync/coordinator.h"

namespace vorlix::launch {

boost::asio::awaitable<std::optional<std::string>> prepare_browser_session(
    cookie_sync::AccountRuntime runtime, std::shared_ptr<cookie_sync::Coordinator> coordinator,
    cdp::BrowserInstance instance, bool temporary);

}  // namespace vorlix::launch
