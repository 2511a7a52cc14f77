#pragma once
// The final sync of a verified close. The launch engine's close calls `before_close`
// after it cancelled login assistance and before it ends the claim; on success the
// coordinator's `final_version()` is the version to send as confirmedVersion, on
// failure its status holds why the hand-off is not safe. The coordinator is closed
// either way.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cdp/instance.h"
#include "vorlix/cdp/session.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/error/error.h"

namespace vorlix::sync_engine {

// Publish, freeze, re-check and record the version, all within 12 s. Nothing happens
// for an account without a coordinator.
boost::asio::awaitable<void> before_close(Registry& registry, std::string account_id);

// After the browser is gone: ends the account's runtime claim with the final version as
// confirmedVersion. Success for an account without a coordinator, and only with a
// confirmed version when it has one ("浏览器已关闭，但会话未完成上传，暂不能安全移交到其他设备").
// A failed end is recorded on the coordinator and returned.
boost::asio::awaitable<Status> after_close(Registry& registry, std::string account_id);

inline constexpr char kNoHandoff[] = "浏览器已关闭，但会话未完成上传，暂不能安全移交到其他设备";

// Every page, frame and background page of the browser offline and frozen, every
// worker closed, and the target list settled to what is left.
boost::asio::awaitable<Status> quiesce(cookie_sync::SyncEnv env, cdp::BrowserInstance instance);
// The same, each frozen page's DevTools connection left open in `held`: the browser
// drops a page's network emulation when the connection that set it closes, so the
// pages stay offline only while these live. The close holds them through its re-check.
boost::asio::awaitable<Status> quiesce(cookie_sync::SyncEnv env, cdp::BrowserInstance instance,
                                       std::vector<cdp::CdpSession>& held);

}  // namespace vorlix::sync_engine
