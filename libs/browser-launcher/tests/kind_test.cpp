#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "support.h"
#include "text.h"
#include "vorlix/browser_launcher/factory.h"
#include "vorlix/browser_launcher/kind.h"
#include "vorlix/browser_launcher/lightpanda.h"
#include "vorlix/browser_launcher/morvane.h"
#include "vorlix/browser_launcher/vorlix.h"

namespace vorlix::browser_launcher {
namespace {

using testing_support::ScopedEnv;
using testing_support::with_stderr;

TEST(BrowserKind, NumbersAndIds) {
  struct Case {
    BrowserKind kind;
    int number;
    std::string_view id;
  };
  const Case kCases[] = {
      {BrowserKind::morvane, 0, "morvane"},
      {BrowserKind::vorlix_browser, 1, "vorlix_browser"},
      {BrowserKind::lightpanda, 2, "lightpanda"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.kind.number(), c.number) << c.id;
    EXPECT_EQ(c.kind.id(), c.id);
    EXPECT_EQ(BrowserKind::from_id(c.id), c.kind) << c.id;
  }
}

TEST(BrowserKind, EnvOverride) {
  struct Case {
    std::string_view name;
    std::optional<std::string> env;
    std::optional<BrowserKind> kind;
    std::string_view printed;
  };
  const Case kCases[] = {
      {"unset gives no kind", std::nullopt, std::nullopt, ""},
      {"empty gives no kind", "", std::nullopt, ""},
      {"white space only gives no kind", " \t \u3000", std::nullopt, ""},
      {"not UTF-8 gives no kind", "light\xffpanda", std::nullopt, ""},
      {"blanks around an id are trimmed", "  lightpanda  ", BrowserKind::lightpanda, ""},
      {"exact id", "morvane", BrowserKind::morvane, ""},
      {"case matters", "LIGHTPANDA", BrowserKind::vorlix_browser,
       "[browser_kind] 未知 browserKind=\"LIGHTPANDA\"，fallback 到 vorlix_browser\n"},
      {"unknown text is shown trimmed", "  chrome ", BrowserKind::vorlix_browser,
       "[browser_kind] 未知 browserKind=\"chrome\"，fallback 到 vorlix_browser\n"},
  };
  for (const auto& c : kCases) {
    ScopedEnv env("BROWSER_KIND", c.env);
    auto [kind, printed] = with_stderr([] { return BrowserKind::from_env_override(); });
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
  }
}

TEST(BrowserKind, FallbackReading) {
  struct Case {
    std::string_view name, text;
    BrowserKind kind;
    std::string_view printed;
  };
  const Case kCases[] = {
      {"exact id", "lightpanda", BrowserKind::lightpanda, ""},
      {"no trimming", " lightpanda", BrowserKind::vorlix_browser,
       "[browser_kind] 未知 browserKind=\" lightpanda\"，fallback 到 vorlix_browser\n"},
      {"empty text", "", BrowserKind::vorlix_browser,
       "[browser_kind] 未知 browserKind=\"\"，fallback 到 vorlix_browser\n"},
      {"quotes and line breaks are escaped", "a\"b\n", BrowserKind::vorlix_browser,
       "[browser_kind] 未知 browserKind=\"a\\\"b\\n\"，fallback 到 vorlix_browser\n"},
  };
  for (const auto& c : kCases) {
    auto [kind, printed] = with_stderr([&] { return BrowserKind::from_str_with_fallback(c.text); });
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
  }
}

TEST(Platform, IdsAndThisBuild) {
  EXPECT_EQ(platform_id(Platform::mac_arm), "mac_arm");
  EXPECT_EQ(platform_id(Platform::mac_intel), "mac_intel");
  EXPECT_EQ(platform_id(Platform::win), "win");
  EXPECT_EQ(platform_id(Platform::ubuntu), "ubuntu");
  auto platform = current_platform();
  ASSERT_TRUE(platform) << platform.error().message;
  EXPECT_EQ(*platform, Platform::ubuntu);
  auto through_launcher = pick_launcher(BrowserKind::morvane, false)->current_platform();
  ASSERT_TRUE(through_launcher) << through_launcher.error().message;
  EXPECT_EQ(*through_launcher, Platform::ubuntu);
}

TEST(PickLauncher, GivesTheKindsLauncher) {
  struct Case {
    BrowserKind kind;
    bool icon_mode;
    const std::type_info& type;
  };
  const Case kCases[] = {
      {BrowserKind::morvane, false, typeid(MorvaneLauncher)},
      {BrowserKind::morvane, true, typeid(MorvaneLauncher)},
      {BrowserKind::vorlix_browser, false, typeid(VorlixBrowserLauncher)},
      {BrowserKind::vorlix_browser, true, typeid(VorlixBrowserLauncher)},
      {BrowserKind::lightpanda, true, typeid(LightpandaLauncher)},
  };
  for (const auto& c : kCases) {
    auto launcher = pick_launcher(c.kind, c.icon_mode);
    ASSERT_NE(launcher, nullptr);
    const BrowserLauncher& held = *launcher;
    EXPECT_EQ(typeid(held), c.type) << c.kind.id();
    EXPECT_EQ(launcher->kind(), c.kind);
    if (auto* vorlix = dynamic_cast<VorlixBrowserLauncher*>(launcher.get())) {
      EXPECT_EQ(vorlix->icon_mode(), c.icon_mode);
    }
  }
}

TEST(PickLauncher, IconModeReachesOnlyTheVorlixSwitches) {
  LaunchSpec spec;
  spec.cdp_port = 9222;
  auto with_flag = pick_launcher(BrowserKind::lightpanda, true)->build_args(spec);
  auto without = pick_launcher(BrowserKind::lightpanda, false)->build_args(spec);
  EXPECT_EQ(with_flag, without);
  auto vorlix = pick_launcher(BrowserKind::vorlix_browser, true)->build_args(spec);
  EXPECT_EQ(vorlix.back(), "--icon-mode=1");
}

TEST(Capabilities, FixedPerKind) {
  struct Case {
    BrowserKind kind;
    Capabilities capabilities;
  };
  const Case kCases[] = {
      {BrowserKind::morvane, {1, 1, 1, 1, 1, 1, 0, 0, 1}},
      {BrowserKind::vorlix_browser, {1, 1, 1, 1, 0, 1, 0, 1, 1}},
      {BrowserKind::lightpanda, {0, 0, 0, 0, 0, 0, 1, 2, 0}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(pick_launcher(c.kind, false)->capabilities(), c.capabilities) << c.kind.id();
    EXPECT_EQ(capabilities_of(c.kind), c.capabilities) << c.kind.id();
    EXPECT_EQ(c.capabilities.engine, c.kind.number()) << "position 8 is the kind's number";
  }
  Capabilities lightpanda = capabilities_of(BrowserKind::lightpanda);
  EXPECT_EQ(lightpanda.headless_only, 1);
  EXPECT_EQ(lightpanda.engine, 2);
}

TEST(BinaryCacheDir, RootKindVersion) {
  struct Case {
    BrowserKind kind;
    std::string_view root, version, dir;
  };
  const Case kCases[] = {
      {BrowserKind::morvane, "/data", "1.2.3", "/data/browser-binaries/morvane/1.2.3"},
      {BrowserKind::vorlix_browser, "/data", "124.0.1", "/data/browser-binaries/vorlix_browser/124.0.1"},
      {BrowserKind::lightpanda, "rel", "nightly", "rel/browser-binaries/lightpanda/nightly"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(pick_launcher(c.kind, false)->binary_cache_dir(c.root, c.version), std::filesystem::path(c.dir));
  }
}

TEST(Text, TrimDropsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view input, trimmed;
  };
  const Case kCases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fa\t", "a"},
      {"\u00a0\u3000x\u2003", "x"},
      {"\xff a \xff", "\xff a \xff"},
      {"   ", ""},
      {"", ""},
      {"中文", "中文"},
  };
  for (const auto& c : kCases) EXPECT_EQ(text::trim(c.input), c.trimmed) << c.input;
}

TEST(Text, DebugQuotedEscapesWhatALogLineCannotShow) {
  struct Case {
    std::string_view input, quoted;
  };
  const Case kCases[] = {
      {"plain", "\"plain\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {std::string_view("nul\0", 4), "\"nul\\0\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"中文 ok", "\"中文 ok\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& c : kCases) EXPECT_EQ(text::debug_quoted(c.input), c.quoted) << c.input;
  EXPECT_EQ(text::debug_list({"a", "b c"}), "[\"a\", \"b c\"]");
}

TEST(Text, PlainDecimal) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case kCases[] = {
      {2.0, "2"}, {1.5, "1.5"}, {1.25, "1.25"}, {0.5, "0.5"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"},
      {0.0001, "0.0001"}, {-3.0, "-3"},
  };
  for (const auto& c : kCases) EXPECT_EQ(text::plain_decimal(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace vorlix::browser_launcher
