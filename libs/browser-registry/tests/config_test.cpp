/*
 * Checks how a CliConfig travels between memory and config.json. The parser is tested on bare
 * text, where nullopt means that the whole text was refused. The file tests run in a fresh home
 * directory, save through save_cli_config_file and read back through load_cli_config, which turns
 * a missing or refused file into an empty config. The later ones cover the file mode, saves from
 * several threads and the error for a directory that cannot be made.
 */
#include "vorlix/browser_registry/config.h"

#include <atomic>
#include <thread>
#include <vector>

#include "fixture.h"

namespace vorlix::browser_registry {
namespace {

using testing::RegistryTest;
using testing::mode_of;
using testing::names_starting;
using testing::read_text;
using testing::write_text;

TEST(CliConfigText, ReadsOnlyAnObjectOfStringsAndNulls) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<CliConfig> config;
  };
  // One member of the wrong type refuses the whole text, so the valid token beside apiBase 5 is
  // not kept. A null member reads the same as a missing one, and unknown keys are skipped whatever
  // they hold.
  const Case cases[] = {
      {"all three", R"({"apiBase":"https://a/api/v1","token":"t","browserPath":"/b"})",
       CliConfig{"https://a/api/v1", "t", "/b"}},
      {"nulls and missing keys", R"( {"apiBase":null,"token":"t"} )", CliConfig{std::nullopt, "t", std::nullopt}},
      {"other keys ignored", R"({"browserPath":"/b","x":[1,{"y":2}]})", CliConfig{std::nullopt, std::nullopt, "/b"}},
      {"empty object", "{}", CliConfig{}},
      {"apiBase a number", R"({"apiBase":5,"token":"t"})", std::nullopt},
      {"token a boolean", R"({"token":true})", std::nullopt},
      {"browserPath an array", R"({"browserPath":["/b"]})", std::nullopt},
      {"key given twice", R"({"token":"a","token":"b"})", std::nullopt},
      {"not an object", R"(["t"])", std::nullopt},
      {"trailing text", R"({} {})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cli_config(c.text), c.config) << c.name;
}

using ConfigFile = RegistryTest;

TEST_F(ConfigFile, MissingOrInvalidFileLoadsEmpty) {
  EXPECT_EQ(load_cli_config(), CliConfig{});
  write_text(vorlix() / "config.json", R"({"apiBase":5,"token":"t","browserPath":"/b"})");
  EXPECT_EQ(load_cli_config(), CliConfig{});
}

TEST_F(ConfigFile, SaveWritesEveryKeyWithNullForAbsentValues) {
  ASSERT_TRUE(save_cli_config_file(CliConfig{std::nullopt, "secret", std::nullopt}));
  const auto file = vorlix() / "config.json";
  EXPECT_EQ(read_text(file), "{\n  \"apiBase\": null,\n  \"token\": \"secret\",\n  \"browserPath\": null\n}");
  EXPECT_EQ(mode_of(file), 0600u) << "the file holds a bearer token";
  EXPECT_TRUE(names_starting(vorlix(), "config.json.tmp").empty());
  EXPECT_EQ(load_cli_config(), (CliConfig{std::nullopt, "secret", std::nullopt}));
}

TEST_F(ConfigFile, SaveReplacesALooserFileWithA0600One) {
  write_text(vorlix() / "config.json", R"({"token":"old"})");
  // The old file must start out readable by group and others, or the 0600 check below would prove
  // nothing; a umask that removes those bits stops the test here.
  ASSERT_EQ(mode_of(vorlix() / "config.json") & 0044, 0044u);
  ASSERT_TRUE(save_cli_config_file(CliConfig{"https://a", "new", "/b"}));
  EXPECT_EQ(mode_of(vorlix() / "config.json"), 0600u);
  EXPECT_EQ(load_cli_config(), (CliConfig{"https://a", "new", "/b"}));
}

// Saves at once each write a whole file of their own: the file ends as one of them,
// never a mixture, and no temporary file is left.
TEST_F(ConfigFile, SavesAtOnceNeverMix) {
  std::vector<std::thread> savers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    savers.emplace_back([t, &failed] {
      for (int k = 0; k < 20; ++k) {
        const auto token = "t" + std::to_string(t) + "-" + std::to_string(k);
        // Each of the 160 saves has its own token, such as t3-7, so the surviving file comes from
        // one particular save.
        if (!save_cli_config_file(CliConfig{"https://a", token, std::nullopt})) ++failed;
      }
    });
  }
  for (auto& s : savers) s.join();
  EXPECT_EQ(failed.load(), 0);
  const auto loaded = load_cli_config();
  // Which save lands last is open, so only the form of the token is checked. A mixture that no
  // longer parses would load as empty and stop here, before the dereference.
  ASSERT_TRUE(loaded.token);
  EXPECT_TRUE(loaded.token->starts_with("t")) << *loaded.token;
  EXPECT_TRUE(names_starting(vorlix(), "config.json.tmp").empty());
}

TEST_F(ConfigFile, DirectoryThatCannotBeMadeIsReported) {
  // A regular file takes the directory's name, so making the directory fails with ENOTDIR, whose
  // system text ends the expected message.
  write_text(home_.path() / ".vorlix", "a file where the directory belongs");
  auto saved = save_cli_config_file(CliConfig{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "创建配置目录失败: Not a directory");
}

}  // namespace
}  // namespace vorlix::browser_registry
