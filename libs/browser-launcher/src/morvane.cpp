#include "vorlix/browser_launcher/morvane.h"

#include "common_args.h"
#include "local_binary.h"
#include "text.h"
#include "vorlix/files/files.h"
#include "vorlix/json/json.h"
#include "vorlix/log/log.h"

namespace vorlix::browser_launcher {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifest = "manifest.json";
// The extension installer's limit on manifest.json.
constexpr std::uint64_t kMaxManifestBytes = 4ull << 20;
// Written by the extension installer once an extension is completely unpacked.
constexpr const char* kReadyMarker = ".vorlix-meta.json";

// The browser reads --load-extension as a comma-separated list, so a comma inside one
// directory would silently load another directory instead.
bool splits_extension_list(std::string_view dir) { return dir.find(',') != std::string_view::npos; }

std::optional<std::string> accept_system_extension(const fs::path& path) {
  const std::string& raw = path.native();
  std::string_view trimmed = text::trim(raw);
  bool ok = path.is_absolute() && !trimmed.empty() && trimmed != "." && !splits_extension_list(trimmed) &&
            local::exists_at(path / kManifest);
  if (ok) return std::string(trimmed);
  log::warn("[browser/launcher] 跳过系统扩展，路径非法或 manifest 缺失: {}", raw);
  return std::nullopt;
}

std::optional<std::string> accept_market_extension(const std::string& raw) {
  constexpr std::string_view kTag = "[browser/launcher] 跳过市场扩展";
  std::string dir(text::trim(raw));
  if (dir.empty() || dir == "." || !fs::path(dir).is_absolute() || splits_extension_list(dir)) {
    log::warn("{}（非法路径）: {}", kTag, text::debug_quoted(raw));
    return std::nullopt;
  }
  const fs::path manifest = fs::path(dir) / kManifest;
  if (!local::exists_at(manifest)) {
    log::warn("{}（manifest.json 不存在）: {}", kTag, dir);
    return std::nullopt;
  }
  if (!local::exists_at(fs::path(dir) / kReadyMarker)) {
    log::warn("{}（缺就绪标记 .vorlix-meta.json）: {}", kTag, dir);
    return std::nullopt;
  }
  // Parsing costs many times a document's size: a manifest larger than the installer
  // ever installs is not read at all.
  auto bytes = files::read_all_within(manifest, kMaxManifestBytes);
  if (!bytes) {
    log::warn("{}（读 manifest 失败）: {} ({})", kTag, dir, bytes.error().message);
    return std::nullopt;
  }
  if (!*bytes) {
    log::warn("{}（读 manifest 失败）: {} (超过大小上限 {} 字节)", kTag, dir, kMaxManifestBytes);
    return std::nullopt;
  }
  if ((*bytes)->empty()) {
    log::warn("{}（manifest 为空）: {}", kTag, dir);
    return std::nullopt;
  }
  // Any single JSON value will do; a repeated key is the extension's own business.
  if (!json::parse(**bytes, {.duplicates = json::Duplicates::last_wins})) {
    log::warn("{}（manifest 非合法 JSON）: {}", kTag, dir);
    return std::nullopt;
  }
  return dir;
}

void add_text(std::vector<std::string>& args, const char* prefix, const std::optional<std::string>& value) {
  if (value) args.push_back(prefix + *value);
}

void add_flag(std::vector<std::string>& args, const char* flag, const std::optional<bool>& value) {
  if (is_on(value)) args.emplace_back(flag);
}

}  // namespace

DownloadResult<fs::path> MorvaneLauncher::ensure_binary(const fs::path& cache_root, const cloud_client::Endpoint& cloud,
                                                std::string_view api_token, const DownloadProgress& progress) const {
  if (auto local = local::find_morvane(installed_app_path())) return *local;
  return browser_launcher::ensure_binary(BrowserKind::morvane, cache_root, cloud, api_token, progress);
}

fs::path MorvaneLauncher::installed_app_path() {
#if defined(__APPLE__)
  return "/Applications/Morvane.app/Contents/MacOS/Morvane";
#else
  // Chromium-based browsers packaged for Linux install under /opt/<vendor>/.
  return "/opt/morvane/morvane";
#endif
}

std::vector<std::string> MorvaneLauncher::build_args(const LaunchSpec& spec) const {
  std::vector<std::string> args;
  common::append_base_switches(spec, args);
  common::append_local_server_switches(spec, args);
  for (auto& arg : build_proxy_args_morvane(spec.proxy, spec.network_mode)) args.push_back(std::move(arg));
  common::append_extension_switch(collect_extension_paths(spec), args);
  for (auto& arg : build_fingerprint_args_morvane(spec)) args.push_back(std::move(arg));
  return args;
}

std::vector<std::string> MorvaneLauncher::collect_extension_paths(const LaunchSpec& spec) {
  std::vector<std::string> dirs;
  if (spec.system_extension_path) {
    if (auto dir = accept_system_extension(*spec.system_extension_path)) dirs.push_back(std::move(*dir));
  }
  for (const auto& extension : spec.market_extensions) {
    if (auto dir = accept_market_extension(extension.dir)) dirs.push_back(std::move(*dir));
  }
  return dirs;
}

std::vector<std::string> MorvaneLauncher::build_proxy_args_morvane(const std::optional<ProxyConfig>& proxy,
                                                                   std::string_view network_mode) {
  if (network_mode == "direct") return {"--no-proxy-server"};
  if (network_mode == "local") return {"--webrtc-ip-handling-policy=disable_non_proxied_udp"};
  if (!proxy) return {};
  std::vector<std::string> args;
  args.push_back("--proxy-server=" + proxy->protocol.value_or("http") + "://" + proxy->host + ":" +
                 std::to_string(proxy->port));
  if (proxy->username && proxy->password) args.push_back("--proxy-auth=" + *proxy->username + ":" + *proxy->password);
  args.emplace_back("--proxy-bypass-list=localhost;127.0.0.1;[::1]");
  return args;
}

std::vector<std::string> MorvaneLauncher::build_fingerprint_args_morvane(const LaunchSpec& spec) {
  if (!spec.fingerprint) return {};
  const FingerprintConfig& fp = *spec.fingerprint;
  std::vector<std::string> args;
  add_text(args, "--fpseed=", fp.fp_seed);
  add_text(args, "--canvas-seed=", fp.canvas_seed);
  add_text(args, "--webgl-seed=", fp.webgl_seed);
  add_text(args, "--audio-seed=", fp.audio_seed);
  add_text(args, "--font-seed=", fp.font_seed);
  add_text(args, "--quota-seed=", fp.quota_seed);
  add_text(args, "--css-seed=", fp.css_seed);
  add_text(args, "--svg-seed=", fp.svg_seed);
  add_text(args, "--speech-seed=", fp.speech_seed);
  add_text(args, "--rect-seed=", fp.rect_seed);
  add_text(args, "--user-agent=", fp.user_agent);
  add_text(args, "--chrome-version=", fp.chrome_version);
  add_text(args, "--custom-brand=", fp.custom_brand);
  add_text(args, "--platformversion=", fp.platform_version);
  add_text(args, "--lang=", fp.lang ? fp.lang : fp.language);
  add_text(args, "--accept-lang=", fp.accept_lang);
  add_text(args, "--timezone=", fp.timezone);
  add_text(args, "--custom-screen=", fp.screen_resolution);
  if (fp.device_scale_factor) {
    args.push_back("--force-device-scale-factor=" + text::plain_decimal(*fp.device_scale_factor));
  }
  if (fp.cpu_cores) args.push_back("--cpucores=" + std::to_string(*fp.cpu_cores));
  add_text(args, "--gpu-fingerprint=", fp.gpu_fingerprint);
  add_text(args, "--webrtc-ip-policy=", fp.webrtc_ip_policy ? fp.webrtc_ip_policy : fp.webrtc);
  add_text(args, "--webrtc-proxy-ip=", fp.webrtc_proxy_ip);
  add_flag(args, "--close-portscan", fp.close_portscan);
  add_text(args, "--custom-geolocation=", fp.geolocation);
  add_flag(args, "--block-geolocation", fp.block_geolocation);
  add_flag(args, "--use-fake-device-for-media-stream", fp.fake_media_device);
  add_text(args, "--enable-features=", fp.enable_features);
  add_flag(args, "--nocrash", fp.no_crash);
  return args;
}

}  // namespace vorlix::browser_launcher
