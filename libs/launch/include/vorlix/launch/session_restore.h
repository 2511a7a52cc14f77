#pragma once
// The cloud session restore of a freshly started, bound account browser: does the
// browser take the cloud snapshot's cookies or keep its own, and is the result
// confirmed. It never fails a launch: nothing means the browser holds the confirmed
// session; a reason text means the browser keeps its local session and the caller puts
// the coordinator into local mode with that reason.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/instance.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/sync_engine/coordinator.h"

namespace vorlix::launch {

// `jar_unopened`: the browser was started on a profile without a cookie database, so
// its jar is known to be empty; with nothing in the cloud to restore, the browser's
// cookie store is then not asked at all (its first load is the slowest step of a
// fresh start on a busy machine).
boost::asio::awaitable<std::optional<std::string>> prepare_browser_session(
    account_claim::AccountRuntime runtime, std::shared_ptr<sync_engine::Coordinator> coordinator,
    cdp::BrowserInstance instance, bool temporary, bool jar_unopened);

// Whether a chromium user-data directory holds no cookie database in any of its
// profiles (the profile's "Cookies", or "Network/Cookies" in newer layouts). A
// directory that cannot be listed counts as holding one.
bool cookie_store_absent(const std::filesystem::path& user_data_dir);

}  // namespace vorlix::launch
