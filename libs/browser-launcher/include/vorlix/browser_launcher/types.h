#pragma once
// An account's fingerprint settings and proxy, as the front end sends them in a launch
// request. Both read from a JSON object keyed by the camel-case names below, or from an
// array of every field in declaration order; the texts of a failed read are the JSON
// record reader's ("missing field `port`", "invalid type: ..., expected u32").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/error/error.h"
#include "vorlix/json/json.h"

namespace vorlix::browser_launcher {

struct FingerprintConfig {
  std::optional<std::string> fp_seed;            // fpSeed
  std::optional<std::string> canvas_seed;        // canvasSeed
  std::optional<std::string> webgl_seed;         // webglSeed
  std::optional<std::string> audio_seed;         // audioSeed
  std::optional<std::string> font_seed;          // fontSeed
  std::optional<std::string> quota_seed;         // quotaSeed
  std::optional<std::string> css_seed;           // cssSeed
  std::optional<std::string> svg_seed;           // svgSeed
  std::optional<std::string> speech_seed;        // speechSeed
  std::optional<std::string> rect_seed;          // rectSeed
  std::optional<std::string> user_agent;         // userAgent
  std::optional<std::string> chrome_version;     // chromeVersion
  std::optional<std::string> custom_brand;       // customBrand
  std::optional<std::string> platform_version;   // platformVersion
  std::optional<std::string> lang;               // lang
  std::optional<std::string> language;           // language
  std::optional<std::string> accept_lang;        // acceptLang
  std::optional<std::string> timezone;           // timezone
  std::optional<std::string> screen_resolution;  // screenResolution, "<width>x<height>"
  std::optional<double> device_scale_factor;     // deviceScaleFactor
  std::optional<std::uint32_t> cpu_cores;        // cpuCores
  std::optional<std::string> gpu_fingerprint;    // gpuFingerprint, "<vendor>;<renderer>"
  std::optional<std::string> webrtc_ip_policy;   // webrtcIpPolicy
  std::optional<std::string> webrtc;             // webrtc
  std::optional<std::string> webrtc_proxy_ip;    // webrtcProxyIp
  std::optional<bool> close_portscan;            // closePortscan
  std::optional<std::string> geolocation;        // geolocation
  std::optional<bool> block_geolocation;         // blockGeolocation
  std::optional<bool> fake_media_device;         // fakeMediaDevice
  std::optional<std::string> enable_features;    // enableFeatures
  std::optional<bool> no_crash;                  // noCrash
  std::optional<std::string> cookie_sync_mode;   // cookieSyncMode

  // Null counts as unset; a key given twice fails only where the text is parsed, so
  // callers parse with the strict reader (`from_json_text` does).
  static Result<FingerprintConfig> from_json(const json::Json& value);
  static Result<FingerprintConfig> from_json_text(std::string_view text);

  bool operator==(const FingerprintConfig&) const = default;
};

// A flag is on only when set to true.
inline bool is_on(const std::optional<bool>& flag) { return flag.value_or(false); }

struct ProxyConfig {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  // Handed to the browser in its proxy switch and nowhere else: never printed.
  std::optional<std::string> password;
  std::optional<std::string> protocol;  // the proxy URL's scheme; unset means "http"

  // `host` and `port` are required; a port above 65535 is refused, never truncated.
  static Result<ProxyConfig> from_json(const json::Json& value);
  static Result<ProxyConfig> from_json_text(std::string_view text);

  bool operator==(const ProxyConfig&) const = default;
};

}  // namespace vorlix::browser_launcher
