#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "vorlix/browser_launcher/spec.h"
#include "vorlix/browser_launcher/url_policy.h"
#include "vorlix/files/files.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::browser_launcher {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

json::Json parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Json();
}

std::string read(const fs::path& file) {
  auto bytes = files::read_all(file);
  return bytes ? *bytes : "<unreadable: " + bytes.error().message + ">";
}

TEST(LaunchSpec, ProcessEnvsCarryOnlyTheTimeZone) {
  struct Case {
    std::string_view name;
    std::optional<FingerprintConfig> fingerprint;
    std::vector<std::pair<std::string, std::string>> envs;
  };
  FingerprintConfig tokyo;
  tokyo.timezone = "Asia/Tokyo";
  FingerprintConfig no_zone;
  no_zone.lang = "ja";
  FingerprintConfig empty_zone;
  empty_zone.timezone = "";
  const Case kCases[] = {
      {"no fingerprint", std::nullopt, {}},
      {"fingerprint without time zone", no_zone, {}},
      {"time zone passes unchanged", tokyo, {{"TZ", "Asia/Tokyo"}}},
      {"an empty time zone is still set", empty_zone, {{"TZ", ""}}},
  };
  for (const auto& c : kCases) {
    LaunchSpec spec;
    spec.fingerprint = c.fingerprint;
    EXPECT_EQ(spec.process_envs(), c.envs) << c.name;
  }
}

TEST(UrlPolicyFile, WritesSortedCompactJsonAndReplacesIt) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "user-data" / "nested";
  auto first = url_policy::write_url_policy_file(dir, parsed(R"({"b":1,"a":{"z":[1,{"y":2,"x":3}],"c":"d e"}})"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, dir / "vorlix-url-policy.json");
  EXPECT_EQ(read(*first), R"({"a":{"c":"d e","z":[1,{"x":3,"y":2}]},"b":1})");

  auto second = url_policy::write_url_policy_file(dir, parsed("[]"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(read(*second), "[]");
  EXPECT_FALSE(fs::exists(dir / "vorlix-url-policy.json.tmp"));
}

TEST(UrlPolicyFile, FailuresNameTheirStep) {
  TempDir tmp;
  const json::Json policy = parsed(R"({"allow":["*"]})");

  // A file where the directory should be.
  ASSERT_TRUE(files::write_in_place(tmp.path() / "plain-file", "x"));
  auto no_dir = url_policy::write_url_policy_file(tmp.path() / "plain-file" / "sub", policy);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, "创建 user-data-dir 失败: Not a directory");

  // The temporary name is taken by a directory: the earlier policy stays as it was.
  const fs::path dir = tmp.path() / "tmp-blocked";
  ASSERT_TRUE(url_policy::write_url_policy_file(dir, parsed(R"({"old":true})")));
  ASSERT_TRUE(files::create_dirs(dir / "vorlix-url-policy.json.tmp"));
  auto no_tmp = url_policy::write_url_policy_file(dir, policy);
  ASSERT_FALSE(no_tmp);
  EXPECT_EQ(no_tmp.error().message, "写 url policy tmp 失败: Is a directory");
  EXPECT_EQ(read(dir / "vorlix-url-policy.json"), R"({"old":true})");

  // The target is a non-empty directory: the rename fails and the temporary file stays.
  const fs::path blocked = tmp.path() / "rename-blocked";
  ASSERT_TRUE(files::create_dirs(blocked / "vorlix-url-policy.json" / "inside"));
  auto no_rename = url_policy::write_url_policy_file(blocked, policy);
  ASSERT_FALSE(no_rename);
  EXPECT_TRUE(no_rename.error().message.starts_with("rename url policy 失败: ")) << no_rename.error().message;
  EXPECT_EQ(read(blocked / "vorlix-url-policy.json.tmp"), R"({"allow":["*"]})");
}

TEST(LaunchSpec, WritesThePolicyIntoTheUserDataDir) {
  TempDir tmp;
  LaunchSpec spec;
  spec.user_data_dir = tmp.path() / "profile";

  auto none = spec.write_url_policy_file();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(fs::exists(spec.user_data_dir)) << "nothing is touched without a policy";

  spec.url_policy = parsed(R"({"b":"2","a":"1"})");
  auto written = spec.write_url_policy_file();
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_TRUE(*written);
  EXPECT_EQ(**written, spec.user_data_dir / "vorlix-url-policy.json");
  EXPECT_EQ(read(**written), R"({"a":"1","b":"2"})");
}

}  // namespace
}  // namespace vorlix::browser_launcher
