#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support.h"
#include "vorlix/browser_launcher/vorlix.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::browser_launcher {
namespace {

namespace fs = std::filesystem;
using testing_support::Args;
using testing_support::base_spec;
using testing_support::concat;
using testing_support::kBase;
using testing_support::joined;
using testing_support::ScopedEnv;
using testing_support::with_stderr;

const Args kNoise = {"--fingerprinting-canvas-image-data-noise", "--fingerprinting-canvas-measuretext-noise",
                     "--fingerprinting-client-rects-noise"};
const std::string kMacUa =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
    "Safari/537.36";
const std::string kAndroidUa =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile "
    "Safari/537.36";
const std::string kWindowsUa = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/124.0.0.0 Safari/537.36";

// The switches after the three noise switches, which every fingerprint gets.
Args fingerprint_tail(const FingerprintConfig& fp) {
  LaunchSpec spec = base_spec();
  spec.fingerprint = fp;
  Args args = VorlixBrowserLauncher::build_fingerprint_args(spec);
  auto noise = std::search(args.begin(), args.end(), kNoise.begin(), kNoise.end());
  EXPECT_NE(noise, args.end()) << "noise switches missing";
  if (noise == args.end()) return args;
  args.erase(noise, noise + 3);
  return args;
}

TEST(VorlixBuildArgs, WholeSwitchList) {
  struct Case {
    std::string_view name;
    std::function<void(LaunchSpec&)> change;
    bool icon_mode;
    Args args;
  };
  const ProxyConfig proxy{.host = "p.example", .port = 8080, .username = "u", .password = "secret"};
  const Case kCases[] = {
      {"nothing set gives the five base switches", [](LaunchSpec&) {}, false, kBase},
      {"direct ignores the proxy", [&](LaunchSpec& s) { s.network_mode = "direct", s.proxy = proxy; }, false,
       concat({kBase, {"--no-proxy-server"}})},
      {"local ignores the proxy", [&](LaunchSpec& s) { s.network_mode = "local", s.proxy = proxy; }, false,
       concat({kBase, {"--webrtc-ip-handling-policy=disable_non_proxied_udp"}})},
      {"proxy with credentials", [&](LaunchSpec& s) { s.proxy = proxy; }, false,
       concat({kBase,
               {"--proxy-server=http://p.example:8080", "--proxy-auth=u:secret",
                "--proxy-bypass-list=localhost;127.0.0.1;[::1]"}})},
      {"a mode other than direct or local lets the proxy decide",
       [&](LaunchSpec& s) { s.network_mode = "Direct", s.proxy = ProxyConfig{.host = "h", .port = 1, .protocol = "socks5"}; },
       false, concat({kBase, {"--proxy-server=socks5://h:1", "--proxy-bypass-list=localhost;127.0.0.1;[::1]"}})},
      {"local server", [](LaunchSpec& s) { s.local_server = LocalServer{4000, "tok"}; }, false,
       concat({kBase, {"--vorlix-port=4000", "--vorlix-token=tok"}})},
      {"icon mode", [](LaunchSpec&) {}, true, concat({kBase, {"--icon-mode=1"}})},
      {"empty badge gives no switch", [](LaunchSpec& s) { s.badge_text = ""; }, false, kBase},
      {"badge", [](LaunchSpec& s) { s.badge_text = "3"; }, false, concat({kBase, {"--icon-badge-text=3"}})},
      {"url policy names the file in the user-data dir", [](LaunchSpec& s) { s.url_policy = json::Json::object(); },
       false, concat({kBase, {"--vorlix-url-policy=/u/vorlix-url-policy.json"}})},
      {"lock first tab", [](LaunchSpec& s) { s.lock_first_tab = true; }, false,
       concat({kBase, {"--vorlix-lock-first-tab"}})},
      {"local mode and a fingerprint WebRTC policy give two WebRTC switches",
       [](LaunchSpec& s) { s.network_mode = "local", s.fingerprint = FingerprintConfig{.webrtc_ip_policy = "default"}; },
       false,
       concat({kBase, {"--webrtc-ip-handling-policy=disable_non_proxied_udp"}, kNoise,
               {"--webrtc-ip-handling-policy=default"}})},
      {"every group in its place",
       [&](LaunchSpec& s) {
         s.local_server = LocalServer{4000, "tok"};
         s.proxy = proxy;
         s.fingerprint = FingerprintConfig{.fp_seed = "abc"};
         s.badge_text = "B";
         s.url_policy = json::Json::object();
         s.lock_first_tab = true;
       },
       true,
       concat({kBase,
               {"--vorlix-port=4000", "--vorlix-token=tok", "--proxy-server=http://p.example:8080",
                "--proxy-auth=u:secret", "--proxy-bypass-list=localhost;127.0.0.1;[::1]", "--fingerprint=3128432319"},
               kNoise,
               {"--icon-mode=1", "--icon-badge-text=B", "--vorlix-url-policy=/u/vorlix-url-policy.json",
                "--vorlix-lock-first-tab"}})},
  };
  for (const auto& c : kCases) {
    LaunchSpec spec = base_spec();
    c.change(spec);
    auto [args, printed] = with_stderr([&] { return VorlixBrowserLauncher(c.icon_mode).build_args(spec); });
    EXPECT_EQ(joined(args), joined(c.args)) << c.name;
    EXPECT_EQ(printed, "") << c.name << ": switch values are never printed";
  }
}

TEST(VorlixFingerprint, SeedGivesTheFingerprintNumber) {
  struct Case {
    std::string_view seed;
    std::uint32_t number;
  };
  const Case kCases[] = {{"abc", 3128432319u}, {"", 3820012610u}};
  for (const auto& c : kCases) EXPECT_EQ(VorlixBrowserLauncher::fingerprint_number(c.seed), c.number) << c.seed;

  LaunchSpec spec = base_spec();
  spec.fingerprint = FingerprintConfig{.fp_seed = "abc"};
  EXPECT_EQ(VorlixBrowserLauncher::build_fingerprint_args(spec), concat({{"--fingerprint=3128432319"}, kNoise}));
  spec.fingerprint = FingerprintConfig{};
  EXPECT_EQ(VorlixBrowserLauncher::build_fingerprint_args(spec), kNoise) << "nothing set: the noise switches alone";
  spec.fingerprint.reset();
  EXPECT_EQ(VorlixBrowserLauncher::build_fingerprint_args(spec), Args{});
}

TEST(VorlixFingerprint, BrandPlatformAndUserAgent) {
  struct Case {
    std::string_view name;
    FingerprintConfig fp;
    Args tail;
  };
  const Case kCases[] = {
      {"mac Chrome user agent", {.user_agent = kMacUa},
       {"--fingerprint-brand=Chrome", "--fingerprint-platform=macos", "--user-agent=" + kMacUa}},
      {"chrome version follows the brand", {.user_agent = kMacUa, .chrome_version = "124"},
       {"--fingerprint-brand=Chrome", "--fingerprint-brand-version=124.0.0.0", "--fingerprint-platform=macos",
        "--user-agent=" + kMacUa}},
      {"a full version passes unchanged", {.chrome_version = "124.0.6367.60"},
       {"--fingerprint-brand-version=124.0.6367.60"}},
      {"an empty version is all digits", {.chrome_version = ""}, {"--fingerprint-brand-version=.0.0.0"}},
      {"custom brand wins", {.user_agent = kWindowsUa, .custom_brand = "Edge"},
       {"--fingerprint-brand=Edge", "--fingerprint-platform=windows", "--user-agent=" + kWindowsUa}},
      {"Android says Linux", {.user_agent = kAndroidUa},
       {"--fingerprint-brand=Chrome", "--fingerprint-platform=linux", "--user-agent=" + kAndroidUa}},
      {"no Chrome/ no brand, no known platform no word", {.user_agent = "curl/8.0"}, {"--user-agent=curl/8.0"}},
      {"Chrome/ is case sensitive", {.user_agent = "x chrome/1 Windows"},
       {"--fingerprint-platform=windows", "--user-agent=x chrome/1 Windows"}},
      {"platform version", {.platform_version = "14.4.0"}, {"--fingerprint-platform-version=14.4.0"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(joined(fingerprint_tail(c.fp)), joined(c.tail)) << c.name;
}

TEST(VorlixFingerprint, LanguageAndAcceptLanguage) {
  struct Case {
    std::string_view name;
    FingerprintConfig fp;
    Args tail;
  };
  const Case kCases[] = {
      {"weights dropped", {.accept_lang = "en-US,en;q=0.9"}, {"--accept-lang=en-US,en"}},
      {"blanks, repeats and empty pieces dropped", {.accept_lang = " en-US;q=1 ,en-US,,fr;q=0.5"},
       {"--accept-lang=en-US,fr"}},
      {"nothing left gives no switch", {.accept_lang = " ; q=1, ,"}, {}},
      {"lang is the source without acceptLang", {.lang = "ja-JP"}, {"--lang=ja-JP", "--accept-lang=ja-JP"}},
      {"language stands in for lang", {.language = "de"}, {"--lang=de", "--accept-lang=de"}},
      {"lang wins over language", {.lang = "fr", .language = "de"}, {"--lang=fr", "--accept-lang=fr"}},
      {"acceptLang wins as the source", {.lang = "fr", .accept_lang = "it"}, {"--lang=fr", "--accept-lang=it"}},
      {"empty lang gives an empty lang switch", {.lang = ""}, {"--lang="}},
  };
  for (const auto& c : kCases) EXPECT_EQ(joined(fingerprint_tail(c.fp)), joined(c.tail)) << c.name;
}

TEST(VorlixFingerprint, ScreenSize) {
  struct Case {
    std::string_view resolution;
    std::optional<std::string_view> screen;
  };
  const Case kCases[] = {
      {"1920x1080", "1920x1080"}, {"+1920x0200", "1920x200"},   {"320x200", "320x200"},
      {"16384x16384", "16384x16384"}, {"1920X1080", std::nullopt}, {"1920 x 1080", std::nullopt},
      {" 1920x1080", std::nullopt}, {"319x1080", std::nullopt},  {"16385x1080", std::nullopt},
      {"1920x199", std::nullopt},   {"1920x16385", std::nullopt}, {"-1920x1080", std::nullopt},
      {"++1920x1080", std::nullopt}, {"+x1080", std::nullopt},   {"1920x", std::nullopt},
      {"4294967296x1080", std::nullopt}, {"1920x1080x2", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    Args expected;
    if (c.screen) expected.push_back("--vorlix-screen=" + std::string(*c.screen));
    EXPECT_EQ(fingerprint_tail({.screen_resolution = std::string(c.resolution)}), expected) << c.resolution;
  }
}

TEST(VorlixFingerprint, ScaleFactor) {
  struct Case {
    double scale;
    std::optional<std::string_view> text;
  };
  const Case kCases[] = {
      {0.49, std::nullopt}, {0.5, "0.5"}, {1.25, "1.25"}, {2.0, "2"}, {4.0, "4"}, {4.01, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt}, {std::numeric_limits<double>::infinity(), std::nullopt},
      {-1.0, std::nullopt},
  };
  for (const auto& c : kCases) {
    Args expected;
    if (c.text) expected.push_back("--force-device-scale-factor=" + std::string(*c.text));
    EXPECT_EQ(fingerprint_tail({.device_scale_factor = c.scale}), expected) << c.scale;
  }
}

TEST(VorlixFingerprint, GpuVendorAndRenderer) {
  struct Case {
    std::string_view gpu;
    Args tail;
  };
  const Case kCases[] = {
      {" Google Inc. (Apple) ; ANGLE (Apple, ANGLE Metal Renderer: Apple M1, Unspecified Version) ",
       {"--fingerprint-gpu-vendor=Google Inc. (Apple)",
        "--fingerprint-gpu-renderer=ANGLE (Apple, ANGLE Metal Renderer: Apple M1, Unspecified Version)"}},
      {"v;r;s", {"--fingerprint-gpu-vendor=v", "--fingerprint-gpu-renderer=r;s"}},
      {"no semicolon", {}},
      {";renderer only", {}},
      {"vendor only; ", {}},
  };
  for (const auto& c : kCases) EXPECT_EQ(fingerprint_tail({.gpu_fingerprint = std::string(c.gpu)}), c.tail) << c.gpu;
}

TEST(VorlixFingerprint, RemainingSwitchesInOrder) {
  struct Case {
    std::string_view name;
    FingerprintConfig fp;
    Args tail;
  };
  const Case kCases[] = {
      {"time zone and cores", {.timezone = "Asia/Tokyo", .cpu_cores = 8},
       {"--timezone=Asia/Tokyo", "--fingerprint-hardware-concurrency=8"}},
      {"webrtc stands in for webrtcIpPolicy", {.webrtc = "disable_non_proxied_udp"},
       {"--webrtc-ip-handling-policy=disable_non_proxied_udp"}},
      {"webrtcIpPolicy wins", {.webrtc_ip_policy = "default", .webrtc = "x"}, {"--webrtc-ip-handling-policy=default"}},
      {"noCrash on", {.no_crash = true}, {"--disable-features=CrashReporter"}},
      {"noCrash false is off", {.no_crash = false}, {}},
      {"fields this browser ignores silently",
       {.webrtc_proxy_ip = "1.2.3.4", .close_portscan = true, .fake_media_device = true, .enable_features = "X",
        .cookie_sync_mode = "full"},
       {}},
      {"the whole order",
       {.user_agent = "Chrome/1 Windows", .chrome_version = "1", .platform_version = "10", .lang = "en",
        .timezone = "UTC", .screen_resolution = "800x600", .device_scale_factor = 1.5, .cpu_cores = 4,
        .gpu_fingerprint = "v;r", .webrtc = "default", .no_crash = true},
       {"--fingerprint-brand=Chrome", "--fingerprint-brand-version=1.0.0.0", "--fingerprint-platform=windows",
        "--fingerprint-platform-version=10", "--user-agent=Chrome/1 Windows", "--lang=en", "--accept-lang=en",
        "--timezone=UTC", "--fingerprint-hardware-concurrency=4", "--fingerprint-gpu-vendor=v",
        "--fingerprint-gpu-renderer=r", "--vorlix-screen=800x600", "--force-device-scale-factor=1.5",
        "--webrtc-ip-handling-policy=default", "--disable-features=CrashReporter"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(joined(fingerprint_tail(c.fp)), joined(c.tail)) << c.name;
}

TEST(VorlixFingerprint, MorvaneOnlyFieldsAreReportedAndDropped) {
  struct Case {
    std::string_view name;
    FingerprintConfig fp;
    std::string_view printed;
  };
  const std::string kLine =
      "[vorlix_browser] 以下 Morvane 风格指纹字段不被 vorlix-browser 原生支持，本次启动丢弃（不影响其他字段）：";
  const Case kCases[] = {
      {"none set", {.fp_seed = "s"}, ""},
      {"block_geolocation false is off", {.block_geolocation = false}, ""},
      {"some set", {.canvas_seed = "1", .geolocation = "1,2", .block_geolocation = true},
       R"(["canvas_seed", "geolocation", "block_geolocation"])"},
      {"all seeds",
       {.canvas_seed = "", .webgl_seed = "", .audio_seed = "", .font_seed = "", .quota_seed = "", .css_seed = "",
        .svg_seed = "", .speech_seed = "", .rect_seed = ""},
       R"(["canvas_seed", "webgl_seed", "audio_seed", "font_seed", "quota_seed", "css_seed", "svg_seed", "speech_seed", "rect_seed"])"},
  };
  for (const auto& c : kCases) {
    LaunchSpec spec = base_spec();
    spec.fingerprint = c.fp;
    auto [args, printed] = with_stderr([&] { return VorlixBrowserLauncher::build_fingerprint_args(spec); });
    EXPECT_EQ(printed, c.printed.empty() ? "" : kLine + std::string(c.printed) + "\n") << c.name;
    for (const auto& arg : args) {
      EXPECT_FALSE(arg.starts_with("--canvas") || arg.starts_with("--custom-geolocation")) << c.name << ": " << arg;
    }
  }
}

TEST(VorlixBinary, LocalPathFromTheEnvironment) {
  testsupport::TempDir tmp;
  const fs::path binary = tmp.path() / " browser with blanks ";
  ASSERT_TRUE(files::write_in_place(binary, "#!/bin/sh\n", 0755));
  const fs::path not_utf8 = tmp.path() / "\xff";
  ASSERT_TRUE(files::write_in_place(not_utf8, "#!/bin/sh\n", 0755));
  testsupport::FakeCloud cloud;  // answers 404 to everything: nothing is published

  struct Case {
    std::string_view name;
    std::optional<std::string> env;
    bool local;
  };
  const Case kCases[] = {
      {"unset", std::nullopt, false},
      {"nothing at the path", (tmp.path() / "missing").string(), false},
      {"used unchanged, blanks kept", binary.string(), true},
      {"a path that is not UTF-8 is passed over", not_utf8.string(), false},
  };
  for (const auto& c : kCases) {
    ScopedEnv env("VORLIX_BROWSER_PATH", c.env);
    VorlixBrowserLauncher launcher;
    auto local = launcher.local_binary_path();
    auto ensured = launcher.ensure_binary(tmp.path() / "cache", cloud_client::Endpoint(cloud.base()), "token", [](auto, auto) {});
    if (c.local) {
      EXPECT_EQ(local, binary) << c.name;
      ASSERT_TRUE(ensured) << c.name << ": " << ensured.error().message;
      EXPECT_EQ(*ensured, binary) << c.name;
    } else {
      EXPECT_EQ(local, std::nullopt) << c.name;
      ASSERT_FALSE(ensured) << c.name;
      EXPECT_TRUE(ensured.error().message.starts_with("vorlix_browser 暂未发布到 ubuntu 平台")) << ensured.error().message;
    }
  }
  EXPECT_FALSE(cloud.requests_to("/platform/browser-binaries/vorlix_browser/ubuntu/manifest").empty())
      << "the download was tried when no local binary was found";
}

}  // namespace
}  // namespace vorlix::browser_launcher
