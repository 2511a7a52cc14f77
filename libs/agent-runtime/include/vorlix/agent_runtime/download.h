#pragma once
// Installing the gateway runtime: a developer checkout named by the environment, the
// version the cloud's manifest names (kept when already installed and verified, else
// downloaded, resuming a partial file, checked by SHA-256 and unpacked), or, when the
// manifest cannot be had, the newest runtime already on disk.
//
// The archive is code the app will run: it is fetched over HTTPS only, must come with
// a SHA-256, is capped in size while it arrives, and unpacks nothing outside its
// directory. The manifest's version and archive type are checked before they name a
// file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorlix/agent_runtime/step_error.h"
#include "vorlix/cloud_client/endpoint.h"
#include "vorlix/json/json.h"
#include "vorlix/runtime/runtime.h"

namespace vorlix::agent_runtime {

namespace fs = std::filesystem;

// The platform this build asks the cloud's runtime manifest for.
inline constexpr char kRuntimePlatform[] = "ubuntu";
// The desktop release's compatibility tag sent with the manifest request.
inline constexpr char kRuntimeCompat[] = "vorlix-desktop-2026.10";
inline constexpr char kDevPathEnv[] = "VORLIX_OPENCLAW_DEV_PATH";

struct RemoteManifest {
  std::string platform;
  std::string version;
  std::string download_url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::string archive_type;

  // Unknown keys ignored; a missing required key or a wrong type fails.
  static StepResult<RemoteManifest> parse(std::string_view body);
};

struct InstalledRuntime {
  fs::path dir;
  std::string version;  // "dev" for a developer checkout
};

struct InstallProgress {
  std::string stage;  // "manifest", "downloading", "verifying", "extracting", "done"
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // 0 when unknown
  std::optional<std::string> message;
};
// Called on the installing task or the blocking pool, one event at a time, in order.
using InstallProgressFn = std::function<void(const InstallProgress&)>;

struct InstallOptions {
  // The cloud core API (its base, trust and proxy rule); the manifest is asked there.
  cloud_client::Endpoint core{""};
  std::string jwt;
  InstallProgressFn progress;
  // Largest archive accepted, checked while it arrives.
  std::uint64_t max_archive_bytes = std::uint64_t{2} << 30;
  std::chrono::milliseconds manifest_limit{std::chrono::seconds(30)};
  // The download ends when nothing arrives for `stall`, and in any case after `limit`.
  std::chrono::milliseconds download_stall{std::chrono::seconds(60)};
  std::chrono::milliseconds download_limit{std::chrono::minutes(30)};
};

boost::asio::awaitable<StepResult<InstalledRuntime>> ensure_installed_impl(runtime::RunTime rt, InstallOptions options);

// The value of VORLIX_OPENCLAW_DEV_PATH when set (an empty value included).
std::vector<fs::path> collect_dev_candidates();

// The installed runtime directory (holding openclaw.mjs) modified last; its name is
// the version.
std::optional<std::pair<fs::path, std::string>> latest_installed_runtime();

// 64 lowercase hex digits, read in pieces.
StepResult<std::string> sha256_of(const fs::path& file);

// A version that can name a directory of the install root: 1 to 128 characters of
// A-Z a-z 0-9 . _ + -, not "." or "..".
bool valid_version(std::string_view version);

// Unpacks a runtime archive into `target` ("tar.gz" keeps stored modes; "zip" makes
// `node` executable); "unsupported archive type: <type>" for any other type.
StepStatus extract_archive(const fs::path& archive, const fs::path& target, std::string_view archive_type);

}  // namespace vorlix::agent_runtime
