#pragma once
// Watching the session file for changes by content (never by file times): one
// callback per change seen between two polls, telling the new user key and whether
// the signed-in identity changed.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <utility>

#include "vorlix/session/session.h"

namespace vorlix::session::watch {

struct Change {
  std::optional<std::string> user_key;  // absent: no session stored now
  bool identity_changed = false;
  bool operator==(const Change&) const = default;
};

using Callback = std::function<void(const Change&)>;

// Nothing when the two records hold the same credential for the same user; a rewrite
// that changes only updatedAt, updatedBy or version is no change.
std::optional<Change> session_change(const std::optional<Session>& previous, const std::optional<Session>& current);

// The polling loop: reads once, then every `interval` compares and reports. Returns
// when `stop` is requested.
void run_session_watcher(std::chrono::milliseconds interval, const Callback& callback, std::stop_token stop);

// Starts the loop on a thread named after the watcher. The caller owns it: destroying
// (or request_stop + join) ends the loop within one wake-up, never in the middle of a
// callback. Fails (empty thread) only when no thread can be started.
std::jthread start_session_watcher(std::chrono::milliseconds interval, Callback callback);

}  // namespace vorlix::session::watch
