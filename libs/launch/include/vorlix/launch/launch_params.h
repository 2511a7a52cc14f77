#pragma once
// One browser launch as the front end asks for it (the `params` of `launch_browser`,
// and what the agent launch makes of the cloud's launch reply).
//
// Read from a JSON object keyed by the camel-case names below, or from an array giving
// the fields in this order. A failed read is one text in the record reader's words
// ("missing field `profileId`", "invalid type: null, expected a boolean",
// "invalid length 3, expected struct LaunchParams with 20 elements"), which the front
// end receives as the rejection of its argument.

#include <optional>
#include <string>
#include <vector>

#include "vorlix/browser_launcher/types.h"
#include "vorlix/error/error.h"
#include "vorlix/json/json.h"
#include "vorlix/launch/extension_records.h"

namespace vorlix::launch {

// One extension directory to load, with the browser's id for it when known; read from
// a two-element array [directory, id or null].
struct MarketExtension {
  std::string dir;
  std::optional<std::string> extension_id;

  bool operator==(const MarketExtension&) const = default;
};

// How the profile's extension data is archived when the browser ends.
struct ExtensionSyncParam {
  std::string user_id;                       // userId
  std::string strategy;                      // "monolithic", or any other text: content-addressed
  std::vector<std::string> optout_ext_ids;   // optoutExtIds, default empty

  static Result<ExtensionSyncParam> from_json(const json::Json& value);
  bool operator==(const ExtensionSyncParam&) const = default;
};

struct LaunchParams {
  std::optional<json::Json> launch_session;  // launchSession: the cloud's session, as it sent it
  bool temporary = false;
  bool manual_login = false;                 // manualLogin
  std::optional<std::string> account_id;     // accountId
  std::string profile_id;                    // profileId, required
  std::optional<std::string> user_data_dir;  // userDataDir
  std::optional<browser_launcher::ProxyConfig> proxy_config;              // proxyConfig
  std::optional<browser_launcher::FingerprintConfig> fingerprint_config;  // fingerprintConfig
  std::string api_base;                      // apiBase, required
  std::string api_token;                     // apiToken, required; a bearer token: never printed
  std::string enterprise_id;                 // enterpriseId, required
  std::optional<std::string> network_mode;   // networkMode
  std::optional<std::string> home_page_url;  // homePageUrl
  std::vector<MarketExtension> market_extensions;       // marketExtensions, default empty
  std::vector<ExtensionManifest> installed_extensions;  // installedExtensions, default empty
  std::optional<ExtensionSyncParam> extension_sync;     // extensionSync
  std::optional<std::string> browser_kind;              // browserKind
  std::optional<std::string> account_display_name;      // accountDisplayName
  std::optional<json::Json> url_policy;                 // urlPolicy
  std::optional<bool> lock_home_tab;                    // lockHomeTab

  // In array form positions 3 to 12 and 15 must be given (null when none); the others
  // may be left off the end and take their defaults.
  static Result<LaunchParams> from_json(const json::Json& value);
  bool operator==(const LaunchParams&) const = default;
};

}  // namespace vorlix::launch
