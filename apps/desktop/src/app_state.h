#pragma once
// The pieces of managed state the desktop program registers before its window opens.
// Each is created once and shared by the command bodies and handlers that need it.

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <string>
#include <vector>

#include "daemon_control.h"
#include "vm_ssh_cmds.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::agent_runtime {
struct SpawnedRuntime;
}  // namespace vorlix::agent_runtime

namespace vorlix::mail_pull {
class MailPull;
struct MailPullSettings;
}  // namespace vorlix::mail_pull

namespace vorlix::desktop {

// Values that arrived from outside (links, second launches) and wait for the front
// end to take them, oldest first.
struct PendingQueue {
  std::mutex mutex;
  std::vector<std::string> values;

  void push(std::string value) {
    std::lock_guard lock(mutex);
    values.push_back(std::move(value));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(values, {});
  }
};

struct PendingSsoResults : PendingQueue {};
struct PendingHandoffTickets : PendingQueue {};

// While on, closing the main window hides it instead of ending the program.
struct CompactMode {
  std::atomic<bool> on{false};
};

// The agent gateway this app started and the user it is bound to. Filled by the
// agent runtime; empty until then.
struct OpenclawState {
  std::mutex mutex;
  // Set together: this app holds the gateway it started (dropping the handle stops
  // nothing; the shutdown goes through the runtime files).
  bool runtime_started = false;
  std::shared_ptr<agent_runtime::SpawnedRuntime> spawned;
  std::optional<std::string> bound_user_key;
  // The core base of the last start: the skill and agent commands reach the same cloud.
  std::optional<std::string> core_base;
  // Slugs whose store install is under way: one install of a slug at a time.
  std::vector<std::string> installing;
};

// The mail pull: made on the app's run time at its first start, closed at the app's
// exit before the run time stops.
struct MailPullState {
  // The pull, made now when there is none yet; none once closed.
  std::shared_ptr<mail_pull::MailPull> get_or_make(const runtime::RunTime& rt, const mail_pull::MailPullSettings& settings);
  std::shared_ptr<mail_pull::MailPull> current();
  // Stops the loop (its leases released) and waits for it up to `limit`.
  void close(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::shared_ptr<mail_pull::MailPull> pull_;
};


}  // namespace vorlix::desktop
