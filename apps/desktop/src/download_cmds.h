#pragma once
// Browser executables: `download_browser` (one download per kind at a time, with
// progress and completion events) and `check_browser_installed` (the kind's local
// override or a finished download in the binary cache, never downloading).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "dispatcher.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/browser_launcher/download.h"
#include "vorlix/browser_launcher/kind.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::desktop {

inline constexpr char kDownloadProgressEvent[] = "browser-download-progress";
inline constexpr char kDownloadCompleteEvent[] = "browser-download-complete";
inline constexpr char kAlreadyDownloading[] = "{} is already downloading";
inline constexpr char kBinaryUnusable[] = "浏览器下载完成但二进制不可用：{}";
inline constexpr char kAppDataDirFailed[] = "Failed to resolve app data dir: {}";

struct DownloadBrowserParams {
  std::string api_base;
  std::string api_token;
  std::optional<std::string> browser_kind;

  static Result<DownloadBrowserParams> from_json(const json::Json& value);
};

// The kinds whose download is under way; the app's account services hold its table.
class ActiveDownloads {
 public:
  // False when the kind is already downloading.
  bool begin(std::string_view kind_id);
  void end(std::string_view kind_id);
  bool contains(std::string_view kind_id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> kinds_;
};

// One download's progress: the percent to send for (received, total), or nothing when
// there is no length or the percent did not change. Safe from any thread.
class DownloadProgressState {
 public:
  std::optional<std::uint64_t> update(std::uint64_t received, std::uint64_t total);

 private:
  std::atomic<std::int64_t> last_{-1};
};

// What `download_browser` runs; the defaults are the product's.
struct DownloadDeps {
  ActiveDownloads* active = nullptr;  // the app's table; required
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // How the params' API base is reached.
  cloud_client::Settings cloud{};
  // Blocking: the kind's launcher's ensure_binary.
  std::function<browser_launcher::DownloadResult<std::filesystem::path>(browser_launcher::BrowserKind kind, const std::filesystem::path& root,
                                              const cloud_client::Endpoint& cloud, const std::string& api_token,
                                              const browser_launcher::DownloadProgress& progress)>
      ensure_binary;
  // Events; failures are ignored.
  std::function<void(std::string_view event, json::Json payload)> emit;
};

// The command's body on the calling thread (it blocks for the whole download). The
// failure's kind says why; the command rejects with {"message", "cause"} (the kind's id,
// see browser_launcher::download_cause_id), so the page words each cause its own way.
browser_launcher::DownloadResult<std::filesystem::path> download_browser_blocking(const DownloadBrowserParams& params, const DownloadDeps& deps);

// `check_browser_installed`'s answer for a kind and an app data directory.
json::Json browser_installed(browser_launcher::BrowserKind kind, const std::filesystem::path& app_data);

TaskBody download_browser(const cloud_client::Settings& cloud);
// Reads the `params` argument as a DownloadBrowserParams.
RecordReader download_params_reader();
Outcome check_browser_installed(const Args& args, AccountServices&);

}  // namespace vorlix::desktop
