#pragma once
// What lives as long as the app and serves the account browsers: the sync
// coordinators, the browsers the app started with their monitors and the start lock,
// the running-browser table, the login work of the shops (counters, locks, the
// assistants), the attached-account guards, browser downloads, the passkey slot and
// the pending exit records. The app builds it after its run time, hands it to every
// command body through the body's context, and closes it before the run time stops.
// No part of it is a process-wide static.
//
// Shut-down, in this order, each part "close, then wait until idle":
//   1. attached-account guards: each cleans the parent browser and reports first;
//   2. login assistants;
//   3. browser monitors: the browsers keep running, their registry entries and claims
//      stay for the next start, as nothing of them has ended;
//   4. sync coordinators: heartbeats and loops stop, owed claim ends are written down;
//   5. background work (pruning, exit-record flushes, owed-end retries).
// A browser download still under way is waited for by the pools' stop.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "browser_exit.h"
#include "download_cmds.h"
#include "running_browsers.h"
#include "vorlix/attached_accounts/attached_tab.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/launch/services.h"
#include "vorlix/login_work/generations.h"
#include "vorlix/login_work/login_lock.h"
#include "vorlix/login_assistant/watcher.h"
#include "vorlix/passkeys/passkeys.h"
#include "vorlix/runtime/runtime.h"
#include "vorlix/runtime/task_group.h"

namespace vorlix::desktop {

struct AccountServicesOptions {
  // Where claim ends still owed are kept across runs (app data); none: memory only.
  std::optional<std::filesystem::path> owed_claim_ends;
  // How the cloud is reached (the app's production endpoint); an owed end read back
  // from that file is sent to its own base this way.
  cloud_client::Endpoint cloud;
};

// The app data file of the claim ends still owed.
inline constexpr char kOwedClaimEndsFile[] = "unsent-claim-ends.json";

class AccountServices {
 public:
  static std::shared_ptr<AccountServices> create(runtime::RunTime rt, AccountServicesOptions options = {});
  // Closes (bounded) if no one did.
  ~AccountServices();
  AccountServices(const AccountServices&) = delete;
  AccountServices& operator=(const AccountServices&) = delete;

  const runtime::RunTime rt;

  // Login work of the shops: stop and refresh counters, one login at a time per shop.
  login_work::AssistGenerations assist_generations;
  login_work::login_lock::LoginLocks login_locks;
  // The login assistants.
  std::shared_ptr<runtime::TaskGroup> assistants = runtime::TaskGroup::create();

  sync_engine::Registry sync;
  browser_exit::PendingExits exits;
  launch::LaunchServices launch;
  running_browsers::Table running;
  ActiveDownloads downloads;
  attached_accounts::AttachedGuards guards;
  std::shared_ptr<passkeys::OperationSlot> passkeys = std::make_shared<passkeys::OperationSlot>();
  // Short background work the app starts (start-up pruning, exit-record flushes).
  std::shared_ptr<runtime::TaskGroup> background = runtime::TaskGroup::create();

  // Stops the shop's login work: its assistance state "stopped", its stop generation
  // moved on (the assistant ends at its next check). Revocations, the monitors and the
  // verified close come here.
  void cancel_login_assist(std::string_view account_id);
  // The login assistant's environment over these services.
  login_assistant::WatcherEnv assist_env() const;

  // The ordered shut-down above; true when every part ended within `limit` (each part
  // waits at most what is left of it). Idempotent.
  bool close(std::chrono::milliseconds limit);

 private:
  AccountServices(runtime::RunTime rt, AccountServicesOptions options);
  bool closed_ = false;
  bool idle_ = true;
};

}  // namespace vorlix::desktop
