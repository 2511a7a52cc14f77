#pragma once
// Browser exit records: when an account browser has exited, the cloud must hear
// that its browser session ended (and run a final sync). Each exit is first written
// to `pending-browser-exits.json` in the app data directory and leaves it only once
// the cloud has accepted the report, so the report survives network failures,
// expired sign-ins and restarts; what is left is tried again at start-up and when a
// new session credential is stored.
//
// Every operation blocks (file work, and one HTTP exchange per record with a 10 s
// limit); callers run them on the run time's blocking pool.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"

namespace vorlix::desktop::browser_exit {

namespace fs = std::filesystem;

inline constexpr char kPendingExitsFile[] = "pending-browser-exits.json";

inline constexpr char kReadFailed[] = "读取浏览器退出记录失败";
inline constexpr char kInvalidRecords[] = "浏览器退出记录无效";
inline constexpr char kPathInvalid[] = "退出记录路径无效";
inline constexpr char kDirFailed[] = "创建退出记录目录失败";
inline constexpr char kCreateFailed[] = "创建退出记录失败";
inline constexpr char kSaveFailed[] = "保存退出记录失败";
inline constexpr char kCommitFailed[] = "提交退出记录失败";
inline constexpr char kIdentityIncomplete[] = "浏览器退出身份不完整";
inline constexpr char kIdentityMismatch[] = "退出记录身份不匹配";
inline constexpr char kClientUnavailable[] = "退出确认连接不可用";
inline constexpr char kRetryWhenOnline[] = "浏览器已退出，网络恢复后重试确认";
inline constexpr char kRetryAfterSignIn[] = "浏览器已退出，登录恢复后重试确认";

// One pending report. `owner` is the owner key of the token the browser ran under
// ("<sub>:<organization_id>", as jwt::owner_of gives it).
struct Exit {
  std::string owner;
  std::string session_id;

  bool operator==(const Exit&) const = default;
};

// <app data dir>/pending-browser-exits.json; fails with the app data dir's message.
Result<fs::path> pending_file();

// The records in file order; a missing file is an empty list.
Result<std::vector<Exit>> read(const fs::path& file);

// Replaces the file through a fresh 0600 temporary file that is synced before the
// rename; a failed save leaves the file as it was.
Status save(const fs::path& file, const std::vector<Exit>& exits);

// The app's changes of the pending file, one at a time (a flush holds its turn only
// while it reads, never across a request, so exits recorded meanwhile are not held
// up). Owned by the app, as its account services.
class PendingExits {
 public:
  // Adds the record unless an equal one is there (then nothing is written).
  Status record_at(const fs::path& file, std::string_view owner, std::string_view session_id);

  // Removes every equal record and saves, also when there was none.
  Status complete_at(const fs::path& file, const Exit& exit);

  // Records the exit, then reports every pending record of `owner` when a token is
  // given; without one the record waits for a later flush. The exit reporter of every
  // browser monitor of the app.
  Status confirmed(std::string_view owner, std::string_view session_id, const cloud_client::Endpoint& cloud,
                   std::optional<std::string_view> token);

  // Reports the pending records of `owner` (the token's own owner key) in file order,
  // removing each one the cloud accepts; stops at the first that fails. Records of
  // other owners stay untouched.
  Status flush_at(const fs::path& file, std::string_view owner, const cloud_client::Endpoint& cloud,
                  std::string_view token);

  // With a fresh stored session and a pending file, flushes the records that belong
  // to the session's token to the organisation's cloud API (start-up flushes report
  // there, whatever base the front end uses). Reports nothing; what fails waits for the
  // next flush.
  void flush_current(const cloud_client::Endpoint& production);

 private:
  std::mutex mutex_;
};

// POST <base>/browser-sessions/<percent-encoded id>/end.
std::string end_url(const cloud_client::Endpoint& cloud, std::string_view session_id);

}  // namespace vorlix::desktop::browser_exit
