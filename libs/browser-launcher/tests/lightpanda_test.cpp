#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support.h"
#include "vorlix/browser_launcher/lightpanda.h"
#include "vorlix/testsupport/fake_cloud.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::browser_launcher {
namespace {

namespace fs = std::filesystem;
using testing_support::Args;
using testing_support::ScopedEnv;
using testing_support::with_stderr;

const std::string kExtensionsLine = "[lightpanda] 不支持扩展，忽略 system_extension_path + ";
const std::string kFingerprintLine = "[lightpanda] 不支持指纹仿冒，忽略 fingerprint 字段\n";
const std::string kProxyLine = "[lightpanda] 代理需通过 CDP 注入，忽略 launch-spec proxy 字段\n";

TEST(LightpandaBuildArgs, ServesDevToolsAndReportsWhatItIgnores) {
  struct Case {
    std::string_view name;
    std::function<void(LaunchSpec&)> change;
    std::string printed;
  };
  const Case kCases[] = {
      {"nothing set prints nothing", [](LaunchSpec&) {}, ""},
      {"two market extensions", [](LaunchSpec& s) { s.market_extensions = {{"/a", std::nullopt}, {"/b", "id"}}; },
       kExtensionsLine + "2 个市场扩展\n"},
      {"system extension alone", [](LaunchSpec& s) { s.system_extension_path = "/sys"; },
       kExtensionsLine + "0 个市场扩展\n"},
      {"extensions, fingerprint and proxy in that order",
       [](LaunchSpec& s) {
         s.proxy = ProxyConfig{.host = "h", .port = 1, .username = "u", .password = "hunter2"};
         s.fingerprint = FingerprintConfig{.fp_seed = "x"};
         s.market_extensions = {{"/a", std::nullopt}};
       },
       kExtensionsLine + "1 个市场扩展\n" + kFingerprintLine + kProxyLine},
      {"other fields are ignored silently",
       [](LaunchSpec& s) {
         s.user_data_dir = "/u";
         s.profile_id = "p";
         s.network_mode = "direct";
         s.local_server = LocalServer{1, "t"};
         s.badge_text = "b";
         s.url_policy = json::Json::object();
         s.lock_first_tab = true;
       },
       ""},
  };
  for (const auto& c : kCases) {
    LaunchSpec spec;
    spec.cdp_port = 9222;
    c.change(spec);
    auto [args, printed] = with_stderr([&] { return LightpandaLauncher().build_args(spec); });
    EXPECT_EQ(args, (Args{"serve", "--host", "127.0.0.1", "--port", "9222"})) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    EXPECT_EQ(printed.find("hunter2"), std::string::npos) << "the proxy password is never printed";
  }
}

TEST(LightpandaBinary, EnvironmentThenDownload) {
  testsupport::TempDir tmp;
  const fs::path binary = tmp.path() / "lightpanda";
  ASSERT_TRUE(files::write_in_place(binary, "x", 0755));
  testsupport::FakeCloud cloud;  // nothing published

  {
    ScopedEnv env("LIGHTPANDA_BIN", binary.string());
    auto found = LightpandaLauncher().ensure_binary(tmp.path() / "cache", cloud_client::Endpoint("http://127.0.0.1:1"), "", [](auto, auto) {});
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, binary);
    EXPECT_EQ(LightpandaLauncher().local_binary_path(), std::nullopt);
  }
  ScopedEnv env("LIGHTPANDA_BIN", (tmp.path() / "gone").string());
  auto downloaded = LightpandaLauncher().ensure_binary(tmp.path() / "cache", cloud_client::Endpoint(cloud.base()), "t", [](auto, auto) {});
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().message.starts_with("lightpanda 暂未发布到 ubuntu 平台")) << downloaded.error().message;
}

}  // namespace
}  // namespace vorlix::browser_launcher
