#include "page_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "command_caller.h"
#include "vorlix/json/json.h"
#include "vorlix/log/file.h"
#include "vorlix/log/log.h"
#include "vorlix/testsupport/temp_home.h"

namespace vorlix::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct FileFixture {
  testsupport::TempHome home;
  fs::path file = home.path() / ".vorlix" / "logs" / std::string(log::kAppLogFileName);
  std::unique_ptr<log::FileLog> log = *log::FileLog::open(file);
  FileFixture() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  std::string close() {
    log.reset();
    (void)::testing::internal::GetCapturedStdout();
    (void)::testing::internal::GetCapturedStderr();
    return read_all(file);
  }
};

TEST(PageLog, LevelsAreTheFourNamedOnes) {
  struct Case {
    const char* text;
    std::optional<log::Level> level;
  };
  const Case cases[] = {{"debug", log::Level::debug}, {"info", log::Level::info}, {"warn", log::Level::warn},
                        {"error", log::Level::error}, {"", std::nullopt},           {"WARN", std::nullopt},
                        {"warning", std::nullopt},    {"off", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(PageLog::level_of(c.text), c.level) << c.text;
  PageLog page;
  auto refused = page.append("loud", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unknown log level `loud`: expected debug, info, warn or error");
}

TEST(PageLog, ABurstIsCutAndTheNextKeptLineSaysHowManyWereDropped) {
  FileFixture fixture;
  auto now = std::chrono::steady_clock::time_point{};
  PageLog page({.line_bytes = 100, .burst = 3, .per_second = 1}, [&] { return now; });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(page.append("warn", "burst " + std::to_string(i)).has_value());
  now += 1500ms;  // one line regained (and half of the next)
  ASSERT_TRUE(page.append("error", "after the pause").has_value());
  ASSERT_TRUE(page.append("error", "no budget yet").has_value());
  const auto text = fixture.close();
  EXPECT_NE(text.find("[page] burst 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("burst 3"), std::string::npos) << text;
  EXPECT_NE(text.find("[warning] [page] 7 条页面日志因过于频繁未记录\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[error] [page] after the pause\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("no budget yet"), std::string::npos) << text;
}

TEST(PageLog, TheCommandWritesOneBoundedLineWithoutSecretsIntoTheAppLog) {
  FileFixture fixture;
  testing::Caller caller;
  const std::string long_tail(5000, 'x');
  auto answer = caller.call("append_page_log",
                            json::Json{{"level", "warn"},
                                       {"message", "[failure] 加载账号 (network)\nAuthorization: Bearer abc.def token=s3 " +
                                                       long_tail}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->value;
  auto refused = caller.call("append_page_log", json::Json{{"level", "shout"}, {"message", "x"}});
  EXPECT_FALSE(refused->ok);
  const auto text = fixture.close();
  const auto at = text.find("[warning] [page] [failure] 加载账号 (network) Authorization: *** *** token=*** x");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("abc.def"), std::string::npos);
  EXPECT_EQ(text.find("s3 "), std::string::npos);
  const auto line_end = text.find('\n', at);
  EXPECT_LT(line_end - at, 2100u);
  EXPECT_NE(text.find("…\n", at), std::string::npos);
}

}  // namespace
}  // namespace vorlix::desktop
