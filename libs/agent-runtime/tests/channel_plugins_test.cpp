// The channel plugins a start makes present: taken from the runtime when it ships them in
// matching form, else installed by the runtime's own installer at the runtime's version.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vorlix/agent_runtime/channel_plugins.h"
#include "vorlix/files/files.h"
#include "vorlix/testsupport/block_on.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::agent_runtime {
namespace {

namespace fs = std::filesystem;

// One id serves as both the channel's id and its account id; it is copied first and moved last.
MeChannel account(std::string platform, std::string id) {
  MeChannel c;
  c.id = id;
  c.platform = std::move(platform);
  c.account_id = std::move(id);
  return c;
}

// A made-up runtime directory whose `node` is a shell script, so the tests see the exact command
// line and environment the installer would get.
class ChannelPlugins : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path runtime = dir / "runtime";
  fs::path config = dir / "user" / ".openclaw" / "openclaw.json";
  // Exists only once the fake installer has run.
  fs::path record = dir / "installs.txt";

  // The script is called as "node <openclaw.mjs> plugins install <package>", which makes the
  // package its fourth argument. "${HTTPS_PROXY-no proxy}" prints "no proxy" only when the
  // variable is unset, not when it is empty.
  void SetUp() override {
    fs::create_directories(runtime);
    std::ofstream(runtime / "openclaw.mjs") << "// gateway\n";
    // The installer records what it was given; the WeCom plugin fails to install.
    std::ofstream(runtime / "node") << "#!/bin/sh\n"
                                    << "echo \"$* | $OPENCLAW_CONFIG_PATH | $OPENCLAW_STATE_DIR | $PATH | "
                                    << "${HTTPS_PROXY-no proxy}\" >> '" << record.string() << "'\n"
                                    << "case \"$4\" in @wecom/*) exit 3;; esac\n";
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(runtime / "node", fs::perms::owner_all);
  }
  // A test that never calls this has a runtime without a package.json.
  void version(const std::string& v) { std::ofstream(runtime / "package.json") << R"({"version": ")" << v << R"("})"; }
  // Lays out a plugin as shipped inside the runtime; a second call for the same extension
  // overwrites its version.
  void provided(const std::string& extension, const std::string& package, const std::string& v) {
    const auto d = runtime / "dist" / "extensions" / extension;
    fs::create_directories(d);
    std::ofstream(d / "package.json") << R"({"name": ")" << package << R"(", "version": ")" << v << R"("})";
    std::ofstream(d / "openclaw.plugin.json") << R"({"id": ")" << extension << R"("})";
    std::ofstream(d / "index.js") << "export default {};\n";
  }
  StepStatus ensure(std::vector<MeChannel> channels) {
    return testsupport::block_on(ensure_channel_plugins_installed(testsupport::run_time(), runtime / "node",
                                                                  runtime / "openclaw.mjs", config, std::move(channels),
                                                                  "/opt/bin:/usr/bin"));
  }
  // Reads as empty when nothing was installed, and grows over the whole test, one line per run.
  std::string installs() { return files::read_all(record).value_or(""); }
};

TEST_F(ChannelPlugins, InstalledOncePerPluginPinnedToTheRuntime) {
  version("2026.9.1");
  ::setenv("HTTPS_PROXY", "http://proxy.invalid:1", 1);
  // Four accounts lead to two installs: the second feishu repeats the first, and dingtalk runs no
  // installer.
  auto r = ensure({account("feishu", "a"), account("dingtalk", "b"), account("feishu", "c"), account("wecom", "d")});
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(r) << "a failed install is only reported: " << r.error().full();
  const auto mjs = (runtime / "openclaw.mjs").string();
  // The state directory lies beside the config file, and "no proxy" shows that the HTTPS_PROXY set
  // around the call does not reach the installer.
  const auto rest = " | " + config.string() + " | " + (config.parent_path() / "state").string() + " | /opt/bin:/usr/bin | no proxy\n";
  EXPECT_EQ(installs(), mjs + " plugins install @openclaw/feishu@2026.9.1" + rest + mjs +
                            " plugins install @wecom/wecom-openclaw-plugin@2026.9.1" + rest)
      << "in the order the platforms appear, never forced";
}

TEST_F(ChannelPlugins, AFrozenRuntimeMustBringThem) {
  version("2026.10.2");
  provided("feishu", "@openclaw/feishu", "2026.10.2");
  EXPECT_TRUE(ensure({account("feishu", "a")}));
  EXPECT_EQ(installs(), "") << "the runtime's own plugin is used as it is";

  // One patch version behind the runtime's 2026.10.2, which counts the same as not being shipped.
  provided("feishu", "@openclaw/feishu", "2026.10.1");
  auto r = ensure({account("feishu", "a"), account("wecom", "b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "frozen runtime is missing matching bundled channel plugin @openclaw/feishu");
  EXPECT_EQ(installs(), "") << "nothing is installed into a frozen runtime, later accounts not looked at";

  // No runtime description at all: nothing can be verified, the installer runs.
  fs::remove(runtime / "package.json");
  EXPECT_TRUE(ensure({account("feishu", "a")}));
  // The " |" directly after the package name proves that no "@version" was added, as there was
  // none to read.
  EXPECT_TRUE(installs().starts_with((runtime / "openclaw.mjs").string() + " plugins install @openclaw/feishu |"))
      << installs();
}

}  // namespace
}  // namespace vorlix::agent_runtime
