#include "vorlix/launch/launch_params.h"

#include <array>

#include "vorlix/json/record.h"

// The nested records, each by its own reader; members are met in the byte order of their
// keys at every level, as in the launch record itself.
namespace vorlix::json {

template <>
struct Reader<browser_launcher::ProxyConfig> {
  static Result<browser_launcher::ProxyConfig> read(const Json& v) {
    return browser_launcher::ProxyConfig::from_json(in_key_order(v));
  }
};
template <>
struct Reader<browser_launcher::FingerprintConfig> {
  static Result<browser_launcher::FingerprintConfig> read(const Json& v) {
    return browser_launcher::FingerprintConfig::from_json(in_key_order(v));
  }
};
template <>
struct Reader<launch::ExtensionManifest> {
  static Result<launch::ExtensionManifest> read(const Json& v) { return launch::ExtensionManifest::from_json(v); }
};
template <>
struct Reader<launch::ExtensionSyncParam> {
  static Result<launch::ExtensionSyncParam> read(const Json& v) { return launch::ExtensionSyncParam::from_json(v); }
};
// [directory, id or null]: a tuple of two.
template <>
struct Reader<launch::MarketExtension> {
  static Result<launch::MarketExtension> read(const Json& v) {
    if (!v.is_array()) return invalid_type(v, "a tuple of size 2");
    launch::MarketExtension pair;
    if (v.size() < 1) return invalid_length(v.size(), "a tuple of size 2");
    auto dir = Reader<std::string>::read(v[0]);
    if (!dir) return std::unexpected(std::move(dir.error()));
    pair.dir = std::move(*dir);
    if (v.size() < 2) return invalid_length(v.size(), "a tuple of size 2");
    auto id = Reader<std::optional<std::string>>::read(v[1]);
    if (!id) return std::unexpected(std::move(id.error()));
    pair.extension_id = std::move(*id);
    if (v.size() > 2) return invalid_length(v.size(), "fewer elements in array");
    return pair;
  }
};

}  // namespace vorlix::json

namespace vorlix::launch {
namespace {

using json::FieldSpec;
using json::read_member;

using S = ExtensionSyncParam;
constexpr std::array<FieldSpec<S>, 3> kSyncFields = {{
    {"userId", read_member<&S::user_id, S>, true, true},
    {"strategy", read_member<&S::strategy, S>, true, true},
    {"optoutExtIds", read_member<&S::optout_ext_ids, S>, false, false},
}};

using P = LaunchParams;
// {name, reader, required in an object, needed in an array}
constexpr std::array<FieldSpec<P>, 20> kParamsFields = {{
    {"launchSession", read_member<&P::launch_session, P>, false, false},
    {"temporary", read_member<&P::temporary, P>, false, false},
    {"manualLogin", read_member<&P::manual_login, P>, false, false},
    {"accountId", read_member<&P::account_id, P>, false, true},
    {"profileId", read_member<&P::profile_id, P>, true, true},
    {"userDataDir", read_member<&P::user_data_dir, P>, false, true},
    {"proxyConfig", read_member<&P::proxy_config, P>, false, true},
    {"fingerprintConfig", read_member<&P::fingerprint_config, P>, false, true},
    {"apiBase", read_member<&P::api_base, P>, true, true},
    {"apiToken", read_member<&P::api_token, P>, true, true},
    {"enterpriseId", read_member<&P::enterprise_id, P>, true, true},
    {"networkMode", read_member<&P::network_mode, P>, false, true},
    {"homePageUrl", read_member<&P::home_page_url, P>, false, true},
    {"marketExtensions", read_member<&P::market_extensions, P>, false, false},
    {"installedExtensions", read_member<&P::installed_extensions, P>, false, false},
    {"extensionSync", read_member<&P::extension_sync, P>, false, true},
    {"browserKind", read_member<&P::browser_kind, P>, false, false},
    {"accountDisplayName", read_member<&P::account_display_name, P>, false, false},
    {"urlPolicy", read_member<&P::url_policy, P>, false, false},
    {"lockHomeTab", read_member<&P::lock_home_tab, P>, false, false},
}};

}  // namespace

Result<ExtensionSyncParam> ExtensionSyncParam::from_json(const json::Json& value) {
  return json::read_record(value, "ExtensionSyncParam", kSyncFields, json::MemberOrder::by_key);
}

Result<LaunchParams> LaunchParams::from_json(const json::Json& value) {
  return json::read_record(value, "LaunchParams", kParamsFields, json::MemberOrder::by_key);
}

}  // namespace vorlix::launch
