#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "local_binary.h"
#include "support.h"
#include "vorlix/browser_launcher/morvane.h"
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
using testing_support::make_extension;
using testing_support::ScopedEnv;
using testing_support::with_stderr;

constexpr const char* kBypass = "--proxy-bypass-list=localhost;127.0.0.1;[::1]";

TEST(MorvaneProxyArgs, NetworkModeAndProxy) {
  struct Case {
    std::string_view name;
    std::optional<ProxyConfig> proxy;
    std::string_view mode;
    Args args;
  };
  const ProxyConfig full{.host = "10.0.0.1", .port = 1080, .username = "u", .password = "p", .protocol = "socks5"};
  const Case kCases[] = {
      {"direct without proxy", std::nullopt, "direct", {"--no-proxy-server"}},
      {"direct with proxy", full, "direct", {"--no-proxy-server"}},
      {"local with proxy", full, "local", {"--webrtc-ip-handling-policy=disable_non_proxied_udp"}},
      {"no proxy, no mode: the browser's own default", std::nullopt, "", {}},
      {"full proxy", full, "", {"--proxy-server=socks5://10.0.0.1:1080", "--proxy-auth=u:p", kBypass}},
      {"scheme defaults to http", ProxyConfig{.host = "h", .port = 3128}, "proxy",
       {"--proxy-server=http://h:3128", kBypass}},
      {"user name without password: no credentials", ProxyConfig{.host = "h", .port = 1, .username = "u"}, "",
       {"--proxy-server=http://h:1", kBypass}},
      {"password without user name: no credentials", ProxyConfig{.host = "h", .port = 1, .password = "p"}, "",
       {"--proxy-server=http://h:1", kBypass}},
      {"empty credentials still count", ProxyConfig{.host = "h", .port = 1, .username = "", .password = ""}, "",
       {"--proxy-server=http://h:1", "--proxy-auth=:", kBypass}},
      {"modes match exactly", ProxyConfig{.host = "h", .port = 65535}, "DIRECT",
       {"--proxy-server=http://h:65535", kBypass}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(joined(MorvaneLauncher::build_proxy_args_morvane(c.proxy, c.mode)), joined(c.args)) << c.name;
  }
}

TEST(MorvaneBuildArgs, SwitchGroupsInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(LaunchSpec&)> change;
    Args args;
  };
  const Case kCases[] = {
      {"nothing set", [](LaunchSpec&) {}, kBase},
      {"direct with a proxy gives the base and --no-proxy-server only",
       [](LaunchSpec& s) { s.network_mode = "direct", s.proxy = ProxyConfig{.host = "h", .port = 1}; },
       concat({kBase, {"--no-proxy-server"}})},
      {"local server, proxy, fingerprint",
       [](LaunchSpec& s) {
         s.local_server = LocalServer{5000, "t"};
         s.proxy = ProxyConfig{.host = "h", .port = 1};
         s.fingerprint = FingerprintConfig{.fp_seed = "seed"};
       },
       concat({kBase, {"--vorlix-port=5000", "--vorlix-token=t", "--proxy-server=http://h:1", kBypass, "--fpseed=seed"}})},
      {"Vorlix-only fields give nothing here",
       [](LaunchSpec& s) {
         s.badge_text = "b";
         s.url_policy = json::Json::object();
         s.lock_first_tab = true;
       },
       kBase},
      {"an empty fingerprint adds nothing", [](LaunchSpec& s) { s.fingerprint = FingerprintConfig{}; }, kBase},
  };
  for (const auto& c : kCases) {
    LaunchSpec spec = base_spec();
    c.change(spec);
    EXPECT_EQ(joined(MorvaneLauncher().build_args(spec)), joined(c.args)) << c.name;
  }
}

TEST(MorvaneFingerprint, OneSwitchPerSetFieldInOrder) {
  LaunchSpec spec = base_spec();
  spec.fingerprint = FingerprintConfig{
      .fp_seed = "1", .canvas_seed = "2", .webgl_seed = "3", .audio_seed = "4", .font_seed = "5", .quota_seed = "6",
      .css_seed = "7", .svg_seed = "8", .speech_seed = "9", .rect_seed = "10", .user_agent = "UA x",
      .chrome_version = "124", .custom_brand = "Brand", .platform_version = "14", .lang = "en", .language = "de",
      .accept_lang = "en;q=1, fr", .timezone = "UTC", .screen_resolution = "1920X1080", .device_scale_factor = 0.1,
      .cpu_cores = 16, .gpu_fingerprint = "no semicolon", .webrtc_ip_policy = "p", .webrtc = "w",
      .webrtc_proxy_ip = "1.2.3.4", .close_portscan = true, .geolocation = "1,2", .block_geolocation = true,
      .fake_media_device = true, .enable_features = "A,B", .no_crash = true, .cookie_sync_mode = "full"};
  const Args kExpected = {
      "--fpseed=1", "--canvas-seed=2", "--webgl-seed=3", "--audio-seed=4", "--font-seed=5", "--quota-seed=6",
      "--css-seed=7", "--svg-seed=8", "--speech-seed=9", "--rect-seed=10", "--user-agent=UA x",
      "--chrome-version=124", "--custom-brand=Brand", "--platformversion=14", "--lang=en",
      "--accept-lang=en;q=1, fr", "--timezone=UTC", "--custom-screen=1920X1080", "--force-device-scale-factor=0.1",
      "--cpucores=16", "--gpu-fingerprint=no semicolon", "--webrtc-ip-policy=p", "--webrtc-proxy-ip=1.2.3.4",
      "--close-portscan", "--custom-geolocation=1,2", "--block-geolocation", "--use-fake-device-for-media-stream",
      "--enable-features=A,B", "--nocrash"};
  auto [args, printed] = with_stderr([&] { return MorvaneLauncher::build_fingerprint_args_morvane(spec); });
  EXPECT_EQ(joined(args), joined(kExpected));
  EXPECT_EQ(printed, "");
}

TEST(MorvaneFingerprint, Alternatives) {
  struct Case {
    std::string_view name;
    FingerprintConfig fp;
    Args args;
  };
  const Case kCases[] = {
      {"language stands in for lang", {.language = "de"}, {"--lang=de"}},
      {"lang wins over language", {.lang = "fr", .language = "de"}, {"--lang=fr"}},
      {"webrtc stands in for webrtcIpPolicy", {.webrtc = "w"}, {"--webrtc-ip-policy=w"}},
      {"flags set to false give nothing",
       {.close_portscan = false, .block_geolocation = false, .fake_media_device = false, .no_crash = false}, {}},
      {"a whole scale factor has no fraction", {.device_scale_factor = 2.0}, {"--force-device-scale-factor=2"}},
      {"no range on the scale factor", {.device_scale_factor = 9.5}, {"--force-device-scale-factor=9.5"}},
      {"empty texts are set", {.fp_seed = "", .timezone = ""}, {"--fpseed=", "--timezone="}},
      {"cookieSyncMode alone gives nothing", {.cookie_sync_mode = "x"}, {}},
  };
  for (const auto& c : kCases) {
    LaunchSpec spec = base_spec();
    spec.fingerprint = c.fp;
    EXPECT_EQ(joined(MorvaneLauncher::build_fingerprint_args_morvane(spec)), joined(c.args)) << c.name;
  }
}

class MorvaneExtensions : public ::testing::Test {
 protected:
  testsupport::TempDir tmp;
  std::string dir(std::string_view name) const { return (tmp.path() / name).string(); }
};

TEST_F(MorvaneExtensions, MarketChecks) {
  const std::string kSkip = "[browser/launcher] 跳过市场扩展";
  make_extension(dir("ready"), R"({"manifest_version":3})");
  make_extension(dir("null"), "null");
  make_extension(dir("padded"), " \n {\"a\":1} \n");
  make_extension(dir("repeated-key"), R"({"a":1,"a":2})");
  make_extension(dir("not-ready"), "{}", false);
  make_extension(dir("no-manifest"), std::nullopt);
  make_extension(dir("empty"), "");
  make_extension(dir("two-objects"), "{} {}");
  make_extension(dir("broken"), "{\"a\":");
  make_extension(dir("manifest-dir"), std::nullopt);
  ASSERT_TRUE(files::create_dirs(tmp.path() / "manifest-dir" / "manifest.json"));
  // One byte past the installer's limit, as a package installed before the limit could hold.
  make_extension(dir("huge"), "[" + std::string((4u << 20) - 1, ' ') + "]");
  make_extension(dir("with,comma"), "{}");

  struct Case {
    std::string_view name;
    std::string input;
    std::optional<std::string> accepted;
    std::string printed;
  };
  const Case kCases[] = {
      {"ready extension", dir("ready"), dir("ready"), ""},
      {"manifest holding null", dir("null"), dir("null"), ""},
      {"white space around the JSON", dir("padded"), dir("padded"), ""},
      {"a repeated key is still JSON", dir("repeated-key"), dir("repeated-key"), ""},
      {"blanks around the path are trimmed", "  " + dir("ready") + "\t", dir("ready"), ""},
      {"no readiness marker", dir("not-ready"), std::nullopt,
       kSkip + "（缺就绪标记 .vorlix-meta.json）: " + dir("not-ready") + "\n"},
      {"no manifest", dir("no-manifest"), std::nullopt, kSkip + "（manifest.json 不存在）: " + dir("no-manifest") + "\n"},
      {"missing directory", dir("nowhere"), std::nullopt, kSkip + "（manifest.json 不存在）: " + dir("nowhere") + "\n"},
      {"empty manifest", dir("empty"), std::nullopt, kSkip + "（manifest 为空）: " + dir("empty") + "\n"},
      {"two JSON objects", dir("two-objects"), std::nullopt,
       kSkip + "（manifest 非合法 JSON）: " + dir("two-objects") + "\n"},
      {"cut-off JSON", dir("broken"), std::nullopt, kSkip + "（manifest 非合法 JSON）: " + dir("broken") + "\n"},
      {"manifest past the installer's limit", dir("huge"), std::nullopt,
       kSkip + "（读 manifest 失败）: " + dir("huge") + " (超过大小上限 4194304 字节)\n"},
      {"manifest that is a directory", dir("manifest-dir"), std::nullopt,
       kSkip + "（读 manifest 失败）: " + dir("manifest-dir") + " (Is a directory)\n"},
      {"relative path", "ext/a", std::nullopt, kSkip + "（非法路径）: \"ext/a\"\n"},
      {"empty path", "", std::nullopt, kSkip + "（非法路径）: \"\"\n"},
      {"blank path shown untrimmed", " \t", std::nullopt, kSkip + "（非法路径）: \" \\t\"\n"},
      {"dot", ".", std::nullopt, kSkip + "（非法路径）: \".\"\n"},
      {"a comma would split the load list", dir("with,comma"), std::nullopt,
       kSkip + "（非法路径）: \"" + dir("with,comma") + "\"\n"},
  };
  for (const auto& c : kCases) {
    LaunchSpec spec = base_spec();
    spec.market_extensions.push_back({c.input, "ext-id"});
    auto [dirs, printed] = with_stderr([&] { return MorvaneLauncher::collect_extension_paths(spec); });
    Args expected;
    if (c.accepted) expected.push_back(*c.accepted);
    EXPECT_EQ(dirs, expected) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
  }
}

TEST_F(MorvaneExtensions, SystemExtensionChecks) {
  const std::string kSkip = "[browser/launcher] 跳过系统扩展，路径非法或 manifest 缺失: ";
  make_extension(dir("system"), "{}", false);  // needs no readiness marker
  make_extension(dir("system-bad-json"), "not json", false);
  make_extension(dir("system,comma"), "{}", false);

  struct Case {
    std::string_view name;
    std::string input;
    std::optional<std::string> accepted;
    std::string printed;
  };
  const Case kCases[] = {
      {"manifest present", dir("system"), dir("system"), ""},
      {"the manifest's content is not checked", dir("system-bad-json"), dir("system-bad-json"), ""},
      {"leading blank: not absolute", " " + dir("system"), std::nullopt, kSkip + " " + dir("system") + "\n"},
      {"no manifest", dir("nowhere"), std::nullopt, kSkip + dir("nowhere") + "\n"},
      {"relative", "system", std::nullopt, kSkip + "system\n"},
      {"dot", ".", std::nullopt, kSkip + ".\n"},
      {"a comma would split the load list", dir("system,comma"), std::nullopt, kSkip + dir("system,comma") + "\n"},
  };
  for (const auto& c : kCases) {
    LaunchSpec spec = base_spec();
    spec.system_extension_path = fs::path(c.input);
    auto [dirs, printed] = with_stderr([&] { return MorvaneLauncher::collect_extension_paths(spec); });
    Args expected;
    if (c.accepted) expected.push_back(*c.accepted);
    EXPECT_EQ(dirs, expected) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
  }
}

TEST_F(MorvaneExtensions, LoadListOrder) {
  make_extension(dir("sys"), "{}", false);
  make_extension(dir("a"), "{}");
  make_extension(dir("b"), "{}");
  LaunchSpec spec = base_spec();
  spec.system_extension_path = fs::path(dir("sys"));
  spec.market_extensions = {{dir("b"), std::nullopt}, {"rel", "x"}, {dir("a"), "id-a"}, {dir("b"), "other-id"}};

  auto [args, printed] = with_stderr([&] { return MorvaneLauncher().build_args(spec); });
  EXPECT_EQ(joined(args),
            joined(concat({kBase, {"--load-extension=" + dir("sys") + "," + dir("b") + "," + dir("a") + "," + dir("b")}})))
      << "system first, then market entries in order, a repeated one twice";
  EXPECT_EQ(printed, "[browser/launcher] 跳过市场扩展（非法路径）: \"rel\"\n");

  spec.system_extension_path.reset();
  spec.market_extensions = {{"rel", std::nullopt}};
  auto [none, _] = with_stderr([&] { return MorvaneLauncher().build_args(spec); });
  EXPECT_EQ(joined(none), joined(kBase)) << "no accepted directory: no --load-extension";
}

TEST(MorvaneBinary, LocalLookups) {
  testsupport::TempDir tmp;
  const fs::path from_env = tmp.path() / "env-morvane";
  const fs::path installed = tmp.path() / "installed-morvane";
  ASSERT_TRUE(files::write_in_place(from_env, "x", 0755));
  ASSERT_TRUE(files::write_in_place(installed, "x", 0755));

  struct Case {
    std::string_view name;
    std::optional<std::string> env;
    fs::path installed;
    std::optional<fs::path> found;
  };
  const Case kCases[] = {
      {"the variable first", from_env.string(), installed, from_env},
      {"a variable with nothing behind it is passed over", (tmp.path() / "gone").string(), installed, installed},
      {"unset: the installed application", std::nullopt, installed, installed},
      {"neither: the download", std::nullopt, tmp.path() / "not-installed", std::nullopt},
  };
  for (const auto& c : kCases) {
    ScopedEnv env("MORVANE_PATH", c.env);
    EXPECT_EQ(local::find_morvane(c.installed), c.found) << c.name;
    EXPECT_EQ(MorvaneLauncher().local_binary_path(), std::nullopt) << c.name << ": never a local binary path";
  }
  EXPECT_EQ(MorvaneLauncher::installed_app_path(), fs::path("/opt/morvane/morvane"));
}

TEST(MorvaneBinary, EnsureBinary) {
  testsupport::TempDir tmp;
  const fs::path from_env = tmp.path() / "env-morvane";
  ASSERT_TRUE(files::write_in_place(from_env, "x", 0755));
  testsupport::FakeCloud cloud;  // nothing published: every route answers 404

  {
    ScopedEnv env("MORVANE_PATH", from_env.string());
    auto found = MorvaneLauncher().ensure_binary(tmp.path() / "cache", cloud_client::Endpoint("http://127.0.0.1:1"), "", [](auto, auto) {});
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, from_env) << "no network needed";
  }
  if (local::exists_at(MorvaneLauncher::installed_app_path())) GTEST_SKIP() << "Morvane is installed on this machine";
  ScopedEnv env("MORVANE_PATH", (tmp.path() / "gone").string());
  auto downloaded = MorvaneLauncher().ensure_binary(tmp.path() / "cache", cloud_client::Endpoint(cloud.base()), "t", [](auto, auto) {});
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().message.starts_with("morvane 暂未发布到 ubuntu 平台")) << downloaded.error().message;
}

}  // namespace
}  // namespace vorlix::browser_launcher
