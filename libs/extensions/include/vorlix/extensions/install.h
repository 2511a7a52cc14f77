#pragma once
// Bringing a profile's installed extensions in line with the cloud's list: reuse a
// valid local copy, skip what the browser already has or what only a store page
// offers, else download, check and install the package, reporting progress.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/error/error.h"
#include "vorlix/extensions/package.h"
#include "vorlix/extensions/settings.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::extensions {

struct ExtensionManifest {
  std::string extension_id;
  std::optional<std::string> chromium_extension_id;
  std::string name;
  std::optional<std::string> version_id;
  std::optional<std::string> version;
  std::string download_url;
  std::optional<std::string> manifest_sha256;
  std::optional<std::uint64_t> file_size_bytes;
  std::string package_source;

  // An object with the camel-case keys, or an array of the nine values in order.
  static Result<ExtensionManifest> from_json(const json::Json& value);
  json::Json to_json() const;
  bool operator==(const ExtensionManifest&) const = default;
};

struct SyncExtensionsParams {
  std::string profile_id;
  std::string api_base;
  std::string api_token;
  std::vector<ExtensionManifest> extensions;

  static Result<SyncExtensionsParams> from_json(const json::Json& value);
};

struct SyncExtensionResult {
  std::string extension_id;
  std::optional<std::string> chromium_extension_id;
  std::optional<std::string> local_path;
  std::string action;  // installed-native, skipped-external-link, skipped, downloaded, failed
  std::optional<std::string> error;

  json::Json to_json() const;
  bool operator==(const SyncExtensionResult&) const = default;
};

inline constexpr std::string_view kProgressEventName = "extension-sync-progress";
inline constexpr std::string_view kExternalLinkMessage = "该扩展仅提供详情页链接，无下载包；请到对应商店手动安装";

struct ProgressEvent {
  std::string profile_id;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string extension_name;
  std::string action;  // plan, cached, downloading, done, error
  std::optional<std::string> error;
  std::optional<std::uint64_t> to_download;
  std::optional<std::uint64_t> bytes_done;
  std::optional<std::uint64_t> bytes_total;

  json::Json to_json() const;
};

using Clock = std::chrono::steady_clock;

struct InstallEnv {
  // The app data directory as the shell resolved it (its failure ends the run).
  Result<std::filesystem::path> app_data_dir;
  // Event delivery to the front end; called from the run's threads, failures ignored.
  std::function<void(const ProgressEvent&)> emit;
  TransferSettings settings;
  // The progress throttle's clock (tests freeze or step it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// <app data>/profiles/<profileId>/extensions
std::filesystem::path extensions_dir(const std::filesystem::path& app_data_dir, std::string_view profile_id);

// An install directory name built from a cloud id: letters, digits, '-', '_' and '.',
// not starting with '.', at most 128 characters.
bool safe_dir_name(std::string_view name);

struct ProgressContext {
  const InstallEnv* env = nullptr;
  std::string profile_id;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string extension_name;
};

// One package: GET (over HTTPS, bearer only to the API's own origin), the digest check
// when one is given, then extract_package. Blocking.
Status download_and_extract(const TransferSettings& settings, const std::string& url,
                            const cloud_client::Endpoint& cloud, const std::string& api_token,
                            const std::filesystem::path& install_dir, const ExtensionManifest& item,
                            const LocalMeta& meta, const ProgressContext& progress);

// The whole run; items one after another. Fails only when the run cannot start.
boost::asio::awaitable<Result<std::vector<SyncExtensionResult>>> sync_profile_extensions_in_environment(
    runtime::RunTime rt, InstallEnv env, SyncExtensionsParams params,
    std::optional<std::filesystem::path> user_data_dir);

}  // namespace vorlix::extensions
