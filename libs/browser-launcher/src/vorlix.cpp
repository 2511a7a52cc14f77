#include "vorlix/browser_launcher/vorlix.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common_args.h"
#include "local_binary.h"
#include "text.h"
#include "vorlix/browser_launcher/morvane.h"
#include "vorlix/browser_launcher/url_policy.h"
#include "vorlix/log/log.h"
#include "vorlix/text/ascii.h"

namespace vorlix::browser_launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kMinScreenWidth = 320, kMinScreenHeight = 200, kMaxScreenSide = 16384;
constexpr double kMinScale = 0.5, kMaxScale = 4.0;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// An unsigned decimal that fits in 32 bits: digits with at most one leading '+'.
// Anything else (blanks, a sign '-', an overflow) is refused, never cut down.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// A bare major version ("124") becomes a full one ("124.0.0.0"); anything else passes as given.
std::string brand_version(const std::string& version) {
  bool all_digits = std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; });
  return all_digits ? version + ".0.0.0" : version;
}

std::optional<std::string_view> platform_word(std::string_view user_agent) {
  std::string lower = vorlix::text::ascii_lower(user_agent);
  if (contains(lower, "windows")) return "windows";
  if (contains(lower, "macintosh") || contains(lower, "mac os x")) return "macos";
  if (contains(lower, "linux")) return "linux";
  return std::nullopt;
}

// "en-US, en;q=0.9" → "en-US,en": weights dropped, blanks trimmed, repeats and empty parts removed.
std::optional<std::string> accept_languages(std::string_view source) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= source.size()) {
    std::size_t comma = source.find(',', start);
    std::string_view piece =
        source.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = text::trim(piece.substr(0, piece.find(';')));
    if (!piece.empty() && std::find(kept.begin(), kept.end(), piece) == kept.end()) kept.push_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (kept.empty()) return std::nullopt;
  std::string joined;
  for (auto part : kept) {
    if (!joined.empty()) joined += ',';
    joined += part;
  }
  return joined;
}

std::optional<std::pair<std::string_view, std::string_view>> gpu_halves(std::string_view gpu) {
  std::size_t semicolon = gpu.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::string_view vendor = text::trim(gpu.substr(0, semicolon));
  std::string_view renderer = text::trim(gpu.substr(semicolon + 1));
  if (vendor.empty() || renderer.empty()) return std::nullopt;
  return std::pair{vendor, renderer};
}

std::optional<std::string> screen_size(std::string_view resolution) {
  std::size_t x = resolution.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto width = parse_u32(resolution.substr(0, x));
  auto height = parse_u32(resolution.substr(x + 1));
  if (!width || !height) return std::nullopt;
  if (*width < kMinScreenWidth || *width > kMaxScreenSide || *height < kMinScreenHeight || *height > kMaxScreenSide) {
    return std::nullopt;
  }
  return std::to_string(*width) + "x" + std::to_string(*height);
}

// Per-surface seeds and geolocation are Morvane's own; this browser has no switch for them.
std::vector<std::string> morvane_only_fields(const FingerprintConfig& fp) {
  const std::pair<const char*, bool> kFields[] = {
      {"canvas_seed", fp.canvas_seed.has_value()},
      {"webgl_seed", fp.webgl_seed.has_value()},
      {"audio_seed", fp.audio_seed.has_value()},
      {"font_seed", fp.font_seed.has_value()},
      {"quota_seed", fp.quota_seed.has_value()},
      {"css_seed", fp.css_seed.has_value()},
      {"svg_seed", fp.svg_seed.has_value()},
      {"speech_seed", fp.speech_seed.has_value()},
      {"rect_seed", fp.rect_seed.has_value()},
      {"geolocation", fp.geolocation.has_value()},
      {"block_geolocation", is_on(fp.block_geolocation)},
  };
  std::vector<std::string> names;
  for (const auto& [name, set] : kFields) {
    if (set) names.emplace_back(name);
  }
  return names;
}

}  // namespace

std::optional<fs::path> VorlixBrowserLauncher::local_binary_path() const {
  if (auto from_env = local::existing_env_path("VORLIX_BROWSER_PATH")) return fs::path(*from_env);
  return std::nullopt;
}

DownloadResult<fs::path> VorlixBrowserLauncher::ensure_binary(const fs::path& cache_root, const cloud_client::Endpoint& cloud,
                                                      std::string_view api_token,
                                                      const DownloadProgress& progress) const {
  if (auto local = local_binary_path()) return *local;
  return browser_launcher::ensure_binary(BrowserKind::vorlix_browser, cache_root, cloud, api_token, progress);
}

std::uint32_t VorlixBrowserLauncher::fingerprint_number(std::string_view seed) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(seed.data(), seed.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 4) return 0;
  return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
         std::uint32_t{digest[3]};
}

std::vector<std::string> VorlixBrowserLauncher::build_fingerprint_args(const LaunchSpec& spec) {
  if (!spec.fingerprint) return {};
  const FingerprintConfig& fp = *spec.fingerprint;
  std::vector<std::string> args;

  if (fp.fp_seed) args.push_back("--fingerprint=" + std::to_string(fingerprint_number(*fp.fp_seed)));
  args.emplace_back("--fingerprinting-canvas-image-data-noise");
  args.emplace_back("--fingerprinting-canvas-measuretext-noise");
  args.emplace_back("--fingerprinting-client-rects-noise");

  if (fp.custom_brand) {
    args.push_back("--fingerprint-brand=" + *fp.custom_brand);
  } else if (fp.user_agent && contains(*fp.user_agent, "Chrome/")) {
    args.emplace_back("--fingerprint-brand=Chrome");
  }
  if (fp.chrome_version) args.push_back("--fingerprint-brand-version=" + brand_version(*fp.chrome_version));
  if (fp.user_agent) {
    if (auto word = platform_word(*fp.user_agent)) args.push_back("--fingerprint-platform=" + std::string(*word));
  }
  if (fp.platform_version) args.push_back("--fingerprint-platform-version=" + *fp.platform_version);
  if (fp.user_agent) args.push_back("--user-agent=" + *fp.user_agent);

  const auto& lang = fp.lang ? fp.lang : fp.language;
  if (lang) args.push_back("--lang=" + *lang);
  const auto& accept_source = fp.accept_lang ? fp.accept_lang : lang;
  if (accept_source) {
    if (auto accepted = accept_languages(*accept_source)) args.push_back("--accept-lang=" + *accepted);
  }

  if (fp.timezone) args.push_back("--timezone=" + *fp.timezone);
  if (fp.cpu_cores) args.push_back("--fingerprint-hardware-concurrency=" + std::to_string(*fp.cpu_cores));
  if (fp.gpu_fingerprint) {
    if (auto gpu = gpu_halves(*fp.gpu_fingerprint)) {
      args.push_back("--fingerprint-gpu-vendor=" + std::string(gpu->first));
      args.push_back("--fingerprint-gpu-renderer=" + std::string(gpu->second));
    }
  }
  if (fp.screen_resolution) {
    if (auto size = screen_size(*fp.screen_resolution)) args.push_back("--vorlix-screen=" + *size);
  }
  if (fp.device_scale_factor) {
    double scale = *fp.device_scale_factor;
    if (std::isfinite(scale) && scale >= kMinScale && scale <= kMaxScale) {
      args.push_back("--force-device-scale-factor=" + text::plain_decimal(scale));
    }
  }
  const auto& webrtc = fp.webrtc_ip_policy ? fp.webrtc_ip_policy : fp.webrtc;
  if (webrtc) args.push_back("--webrtc-ip-handling-policy=" + *webrtc);
  if (is_on(fp.no_crash)) args.emplace_back("--disable-features=CrashReporter");

  if (auto dropped = morvane_only_fields(fp); !dropped.empty()) {
    log::warn("[vorlix_browser] 以下 Morvane 风格指纹字段不被 vorlix-browser 原生支持，本次启动丢弃（不影响其他字段）：{}",
              text::debug_list(dropped));
  }
  return args;
}

std::vector<std::string> VorlixBrowserLauncher::build_args(const LaunchSpec& spec) const {
  std::vector<std::string> args;
  common::append_base_switches(spec, args);
  common::append_local_server_switches(spec, args);
  for (auto& arg : MorvaneLauncher::build_proxy_args_morvane(spec.proxy, spec.network_mode)) {
    args.push_back(std::move(arg));
  }
  common::append_extension_switch(MorvaneLauncher::collect_extension_paths(spec), args);
  for (auto& arg : build_fingerprint_args(spec)) args.push_back(std::move(arg));
  if (icon_mode_) args.emplace_back("--icon-mode=1");
  if (spec.badge_text && !spec.badge_text->empty()) args.push_back("--icon-badge-text=" + *spec.badge_text);
  if (spec.url_policy) args.push_back("--vorlix-url-policy=" + (spec.user_data_dir / url_policy::kFileName).string());
  if (spec.lock_first_tab) args.emplace_back("--vorlix-lock-first-tab");
  return args;
}

}  // namespace vorlix::browser_launcher
