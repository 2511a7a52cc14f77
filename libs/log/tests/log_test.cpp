#include "vorlix/log/log.h"

#include <gtest/gtest.h>

namespace vorlix::log {
namespace {

struct LevelGuard {
  Level saved = level();
  ~LevelGuard() { set_level(saved); }
};

TEST(Log, LinesComeOutExactlyAsWrittenOnTheirStream) {
  LevelGuard guard;
  set_level(Level::info);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  info("[migration] 已迁移扩展目录：{} → {}", "/a", "/b");
  warn("[lightpanda] 不支持指纹仿冒，忽略 fingerprint 字段");
  error("[tray] {}", 42);
  debug("[x] hidden at info");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lightpanda] 不支持指纹仿冒，忽略 fingerprint 字段\n[tray] 42\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[migration] 已迁移扩展目录：/a → /b\n");
}

TEST(Log, LevelFiltersLines) {
  LevelGuard guard;
  struct Case {
    Level level;
    const char* err;
    const char* out;
  };
  const Case cases[] = {
      {Level::debug, "d\nw\ne\n", "i\n"},
      {Level::info, "w\ne\n", "i\n"},
      {Level::warn, "w\ne\n", ""},
      {Level::error, "e\n", ""},
      {Level::off, "", ""},
  };
  for (const auto& c : cases) {
    set_level(c.level);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    debug("d");
    info("i");
    warn("w");
    error("e");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << static_cast<int>(c.level);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << static_cast<int>(c.level);
  }
}

}  // namespace
}  // namespace vorlix::log
