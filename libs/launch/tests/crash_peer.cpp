// One launch of one account in a process of its own, for the crash tests: claims the
// account with this app data directory's device id, binds the given browser, restores
// its session as the launch engine does, then syncs or closes on command. It kills
// itself (SIGKILL, no clean-up of any kind) at the step named on its command line.
//
//   crash_peer <app data dir> <api> <devtools host:port> <browser pid> <stop at>
//
// Output lines: "restored" or "local <reason>" after the restore, then one line per
// command read from its input: "sync" -> "synced" | "failed <text>",
// "close" -> "closed" | "failed <text>".

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "vorlix/cdp/instance.h"
#include "vorlix/account_claim/account_runtime.h"
#include "vorlix/sync_engine/coordinator.h"
#include "vorlix/sync_engine/final_sync.h"
#include "vorlix/account_claim/runtime_files.h"
#include "vorlix/launch/session_restore.h"
#include "vorlix/session/session.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace {

using namespace vorlix;
using testsupport::block_on;

constexpr char kAccount[] = "shop1";
constexpr char kProfile[] = "p-shop1";

std::string launch_token() {
  const json::Json payload = {{"sub", "u1"}, {"organization_id", "org"}, {"exp", session::now_ms() / 1000 + 7200}};
  return testsupport::unsigned_jwt(payload);
}

// The local files' own calls, with a stop where the command line asks for one:
//   restore-before-replace  the restore's "restoring" receipt line is on disk, the jar untouched
//   restore-after-replace   the jar is replaced and confirmed, its receipt line not yet written
//   upload-after-intent     the upload's intent is on disk, the request not yet sent
//   upload-after-accept     the cloud applied the upload, its receipt line not yet written
class StoppingOps final : public account_claim::FileOps {
 public:
  explicit StoppingOps(std::string at) : at_(std::move(at)) {}

  int open(const std::filesystem::path& path, int flags, mode_t mode) override {
    if (path.filename().string().ends_with("-runtime-receipts.jsonl")) {
      ++receipt_opens_;
      if (at_ == "restore-after-replace" && receipt_opens_ == 2) stop();
      if (at_ == "upload-after-accept" && intent_written_) stop();
    }
    int fd = FileOps::open(path, flags, mode);
    if (fd >= 0 && path.filename().string().ends_with("-runtime-receipts.jsonl")) receipt_fd_ = fd;
    return fd;
  }
  int close(int fd) override {
    int r = FileOps::close(fd);
    if (fd == receipt_fd_) {
      receipt_fd_ = -1;
      if (at_ == "restore-before-replace" && receipt_opens_ == 1) stop();
    }
    return r;
  }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    int r = FileOps::rename(from, to);
    if (r == 0 && to.filename().string().ends_with("-pending-publication.json")) {
      intent_written_ = true;
      if (at_ == "upload-after-intent") stop();
    }
    return r;
  }

 private:
  [[noreturn]] static void stop() {
    std::raise(SIGKILL);
    std::abort();
  }
  std::string at_;
  int receipt_opens_ = 0;
  int receipt_fd_ = -1;
  bool intent_written_ = false;
};

int run(const std::filesystem::path& app_data, const std::string& api, const std::string& address, std::uint32_t pid,
        const std::string& stop_at) {
  const auto rt_exec = testsupport::run_time();
  const std::string token = launch_token();
  cookie_sync::SyncEnv env{rt_exec};
  sync_engine::Registry reg;
  auto co = reg.begin(env, kAccount, kProfile, "店铺", token, false);
  auto quit = [&](const std::string& why) {
    std::cout << "failed " << why << std::endl;
    co->closed();
    return 1;
  };

  auto device = account_claim::device_id(app_data);
  if (!device) return quit(device.error().message);
  auto rt = block_on(account_claim::AccountRuntime::acquire(rt_exec.blocking, cloud_client::Endpoint(api), token, kAccount, kProfile, *device));
  if (!rt) return quit(rt.error().message);
  auto dir = rt->make_directory(app_data);
  if (!dir) return quit(dir.error().message);
  rt->directory = *dir;
  rt->file_ops = std::make_shared<StoppingOps>(stop_at);
  co->bind_runtime(*rt);
  auto instance = block_on(cdp::BrowserInstance::capture(rt_exec.blocking, {}, address));
  if (!instance) return quit(instance.error().message());
  if (auto proven = block_on(instance->verify_process(rt_exec.blocking, pid)); !proven) {
    return quit(proven.error().message());
  }
  if (auto bound = block_on(rt->bind(rt_exec.blocking, token, *instance, pid, "s1")); !bound) {
    return quit(bound.error().message);
  }
  co->bind_runtime(*rt);
  co->bind_instance(*instance);

  if (auto kept = block_on(launch::prepare_browser_session(*rt, co, *instance, false, false))) {
    co->bind_instance(*instance);
    co->use_local_browser(kept->message);
    std::cout << "local " << kept->message << std::endl;
  } else {
    std::cout << "restored" << std::endl;
  }

  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "sync") {
      auto done = block_on(co->sync(true));
      std::cout << (done ? std::string("synced") : "failed " + done.error().message) << std::endl;
    } else if (command == "close") {
      block_on(sync_engine::before_close(reg, kAccount));
      auto final = co->final_version();
      auto runtime = co->runtime_copy();
      if (!final || !runtime) {
        std::cout << "failed no final version" << std::endl;
        continue;
      }
      auto ended = block_on(runtime->end(rt_exec.blocking, token, final));
      if (ended) co->handoff_confirmed();
      std::cout << (ended ? std::string("closed") : "failed " + ended.error().message) << std::endl;
    }
  }
  co->closed();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: crash_peer <app data dir> <api> <devtools host:port> <browser pid> <stop at>\n";
    return 2;
  }
  return run(argv[1], argv[2], argv[3], static_cast<std::uint32_t>(std::stoul(argv[4])), argv[5]);
}
