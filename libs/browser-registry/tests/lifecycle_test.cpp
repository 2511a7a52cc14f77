/*
 * Checks the lifecycle log from the inside out: first the time text, then one line built from
 * fixed values, then record_browser_event writing lines to a file in a fresh home directory. The
 * file test cannot know the time of its events, so it takes the time from the written line and
 * rebuilds that line with lifecycle_line.
 */
#include "vorlix/browser_registry/lifecycle.h"

#include "fixture.h"
#include "vorlix/json/json.h"

namespace vorlix::browser_registry {
namespace {

using testing::RegistryTest;
using testing::mode_of;
using testing::read_text;

TEST(TimeText, ShowsTheFewestFractionDigitsOfThreeSixOrNine) {
  using namespace std::chrono;
  const auto base = sys_days{year{2024} / 5 / 1} + hours{12} + minutes{30} + seconds{5};
  struct Case {
    const char* name;
    system_clock::duration sub;
    const char* text;
  };
  // The casts are needed because the tick of system_clock differs between standard libraries; the
  // nanosecond row needs a clock that ticks that finely. 250 ms prints as .250 and 250001 us as
  // .250001, so zeros are kept within a group of three digits.
  const Case cases[] = {
      {"whole second", system_clock::duration::zero(), "2024-05-01T12:30:05+00:00"},
      {"milliseconds", duration_cast<system_clock::duration>(milliseconds{250}), "2024-05-01T12:30:05.250+00:00"},
      {"microseconds", duration_cast<system_clock::duration>(microseconds{250'001}),
       "2024-05-01T12:30:05.250001+00:00"},
      {"nanoseconds", duration_cast<system_clock::duration>(nanoseconds{250'000'001}),
       "2024-05-01T12:30:05.250000001+00:00"},
      {"one millisecond", duration_cast<system_clock::duration>(milliseconds{1}), "2024-05-01T12:30:05.001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(time_text(base + c.sub), c.text) << c.name;
  EXPECT_EQ(time_text(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(LifecycleLine, CompactWithKeysInOrder) {
  EXPECT_EQ(lifecycle_line("a1", "2024-05-01T12:30:05+00:00", 42, "process_exited: 0"),
            "{\"accountId\":\"a1\",\"at\":\"2024-05-01T12:30:05+00:00\",\"pid\":42,\"reason\":\"process_exited: 0\"}\n");
}

using LifecycleLog = RegistryTest;

TEST_F(LifecycleLog, EventsAreAppendedInOrder) {
  ASSERT_TRUE(record_browser_event("a1", 11, "explicit_close"));
  ASSERT_TRUE(record_browser_event("a2", 12, "confirmation_timeout"));
  const auto file = vorlix() / "logs" / "browser-lifecycle.jsonl";
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string text = read_text(file);
  ASSERT_TRUE(text.ends_with("\n"));
  const auto cut = text.find('\n');
  // The check above has shown that a newline exists, so cut is a valid position; a first newline
  // at the very end would mean a single line.
  ASSERT_NE(cut, text.size() - 1) << "two lines";
  auto first = json::parse(text.substr(0, cut));
  auto second = json::parse(text.substr(cut + 1));
  ASSERT_TRUE(first && second) << text;
  EXPECT_EQ((*first)["accountId"], "a1");
  EXPECT_EQ((*first)["reason"], "explicit_close");
  EXPECT_EQ((*second)["accountId"], "a2");
  EXPECT_EQ((*second)["pid"], 12);
  // Parsing alone would accept any key order and spacing, so the raw line is compared as well,
  // newline included.
  EXPECT_EQ(text.substr(0, cut + 1),
            lifecycle_line("a1", (*first)["at"].get<std::string>(), 11, "explicit_close"));
}

}  // namespace
}  // namespace vorlix::browser_registry
