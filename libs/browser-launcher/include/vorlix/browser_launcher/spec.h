#pragma once
// Everything that decides how one account browser is started. The launch engine fills
// it; the launchers' `build_args` and the two calls below only read it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorlix/browser_launcher/types.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::browser_launcher {

struct MarketExtension {
  std::string dir;                // the unpacked extension's directory
  std::optional<std::string> id;  // carried along; plays no part in loading
};

struct LocalServer {
  std::uint16_t port = 0;
  std::string token;
};

struct LaunchSpec {
  std::optional<FingerprintConfig> fingerprint;
  std::filesystem::path user_data_dir;
  std::string profile_id;  // the profile directory is "Profile_<profile_id>"
  // "direct": no proxy at all; "local": WebRTC only over proxied UDP; else `proxy` decides.
  std::string network_mode;
  std::vector<MarketExtension> market_extensions;  // in load order
  std::optional<ProxyConfig> proxy;
  std::optional<std::filesystem::path> system_extension_path;
  std::optional<std::string> badge_text;
  std::optional<LocalServer> local_server;
  std::optional<json::Json> url_policy;
  std::uint16_t cdp_port = 0;
  bool lock_first_tab = false;

  // Environment for the browser process: ("TZ", timezone) when the fingerprint sets one.
  std::vector<std::pair<std::string, std::string>> process_envs() const;

  // Writes `url_policy` into `user_data_dir`; nothing (and nullopt) without a policy.
  Result<std::optional<std::filesystem::path>> write_url_policy_file() const;
};

}  // namespace vorlix::browser_launcher
