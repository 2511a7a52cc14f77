// Reading both records the way a derived deserializer does: object members in the
// order they were written (so the first bad one is the one reported), null as unset,
// required fields checked after every present one was read.

#include "vorlix/browser_launcher/types.h"

#include <array>
#include <string_view>

#include "vorlix/json/record.h"

namespace vorlix::browser_launcher {
namespace {

using json::FieldSpec;
using json::Json;
using json::read_member;
using json::read_record;

using F = FingerprintConfig;
constexpr std::array<FieldSpec<F>, 32> kFingerprintFields = {{
    {"fpSeed", read_member<&F::fp_seed, F>},
    {"canvasSeed", read_member<&F::canvas_seed, F>},
    {"webglSeed", read_member<&F::webgl_seed, F>},
    {"audioSeed", read_member<&F::audio_seed, F>},
    {"fontSeed", read_member<&F::font_seed, F>},
    {"quotaSeed", read_member<&F::quota_seed, F>},
    {"cssSeed", read_member<&F::css_seed, F>},
    {"svgSeed", read_member<&F::svg_seed, F>},
    {"speechSeed", read_member<&F::speech_seed, F>},
    {"rectSeed", read_member<&F::rect_seed, F>},
    {"userAgent", read_member<&F::user_agent, F>},
    {"chromeVersion", read_member<&F::chrome_version, F>},
    {"customBrand", read_member<&F::custom_brand, F>},
    {"platformVersion", read_member<&F::platform_version, F>},
    {"lang", read_member<&F::lang, F>},
    {"language", read_member<&F::language, F>},
    {"acceptLang", read_member<&F::accept_lang, F>},
    {"timezone", read_member<&F::timezone, F>},
    {"screenResolution", read_member<&F::screen_resolution, F>},
    {"deviceScaleFactor", read_member<&F::device_scale_factor, F>},
    {"cpuCores", read_member<&F::cpu_cores, F>},
    {"gpuFingerprint", read_member<&F::gpu_fingerprint, F>},
    {"webrtcIpPolicy", read_member<&F::webrtc_ip_policy, F>},
    {"webrtc", read_member<&F::webrtc, F>},
    {"webrtcProxyIp", read_member<&F::webrtc_proxy_ip, F>},
    {"closePortscan", read_member<&F::close_portscan, F>},
    {"geolocation", read_member<&F::geolocation, F>},
    {"blockGeolocation", read_member<&F::block_geolocation, F>},
    {"fakeMediaDevice", read_member<&F::fake_media_device, F>},
    {"enableFeatures", read_member<&F::enable_features, F>},
    {"noCrash", read_member<&F::no_crash, F>},
    {"cookieSyncMode", read_member<&F::cookie_sync_mode, F>},
}};

using P = ProxyConfig;
constexpr std::array<FieldSpec<P>, 5> kProxyFields = {{
    {"host", read_member<&P::host, P>, true},
    {"port", read_member<&P::port, P>, true},
    {"username", read_member<&P::username, P>},
    {"password", read_member<&P::password, P>},
    {"protocol", read_member<&P::protocol, P>},
}};

template <class Record, class Read>
Result<Record> from_text(std::string_view text, Read read) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read(*value);
}

}  // namespace

Result<FingerprintConfig> FingerprintConfig::from_json(const Json& value) {
  return read_record(value, "FingerprintConfig", kFingerprintFields);
}

Result<FingerprintConfig> FingerprintConfig::from_json_text(std::string_view text) {
  return from_text<FingerprintConfig>(text, &FingerprintConfig::from_json);
}

Result<ProxyConfig> ProxyConfig::from_json(const Json& value) {
  return read_record(value, "ProxyConfig", kProxyFields);
}

Result<ProxyConfig> ProxyConfig::from_json_text(std::string_view text) {
  return from_text<ProxyConfig>(text, &ProxyConfig::from_json);
}

}  // namespace vorlix::browser_launcher
