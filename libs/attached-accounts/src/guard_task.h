#pragma once
// The guard of one attached tab: heartbeats for the grant every 10 s and, when the grant
// ends, heartbeats stop being accepted for 90 s, the parent's session ends or the app
// leaves, removes the account's cookies and site data from the parent's browser.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorlix/attached_accounts/attached_tab.h"
#include "vorlix/cdp/instance.h"
#include "vorlix/runtime/waits.h"

namespace vorlix::sync_engine {
class Coordinator;
}

namespace vorlix::attached_accounts {

// The parent's upload hold for the account's domains.
struct HeldDomains {
  std::weak_ptr<sync_engine::Coordinator> coordinator;
  std::uint64_t id = 0;
};

struct AttachedGuard {
  AttachedEnv env;
  std::string parent_id;
  std::string session_id;
  std::string profile_id;
  cloud_client::Endpoint grant;  // the account link the guard reports to
  std::string base;
  std::string execution_ticket;
  std::string target_id;
  std::vector<std::string> cookie_domains;
  std::vector<std::string> origins;
  std::uint16_t cdp_port = 0;
  bool temporary = false;
  std::optional<cdp::BrowserInstance> instance;  // the parent browser the guard may clean
  std::optional<HeldDomains> hold;

  std::atomic<bool> stop{false};
  runtime::Wakeup wake;

  void release_hold();

  // Starts the guard's task in its env's guards group; returns at once. False (and
  // nothing started) once the app ends its guards.
  static bool start(std::shared_ptr<AttachedGuard> guard);
};

inline constexpr char kAppEnding[] = "应用正在退出";

// The guard's own body, to its end and cleanup.
boost::asio::awaitable<void> run_guard(std::shared_ptr<AttachedGuard> guard);

}  // namespace vorlix::attached_accounts
