#include "vorlix/login_work/generations.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "counter_map.h"

namespace vorlix::login_work {
namespace {

struct StateLog {
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> calls;
  AssistanceState sink() {
    return [this](std::string_view account, std::string_view state, std::optional<std::string_view> reason) {
      calls.emplace_back(std::string(account), std::string(state),
                         reason ? std::optional<std::string>(std::string(*reason)) : std::nullopt);
    };
  }
};

TEST(CancelLoginAssist, ACancelBeforeAnyAssistantLeavesOneAndStopsOnlyEarlierStarts) {
  AssistGenerations gens;
  StateLog log;
  ASSERT_TRUE(cancel_login_assist(gens, "gen-shop-fresh", log.sink()).has_value());
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0], std::make_tuple(std::string("gen-shop-fresh"), std::string("stopped"),
                                          std::optional<std::string>()));
  EXPECT_EQ(stop_generation(gens, "gen-shop-fresh"), 1u);

  // An assistant started now records 1 and keeps running until the next cancel.
  const auto recorded = *stop_generation(gens, "gen-shop-fresh");
  EXPECT_EQ(*stop_generation(gens, "gen-shop-fresh"), recorded);
  ASSERT_TRUE(cancel_login_assist(gens, "gen-shop-fresh", log.sink()).has_value());
  EXPECT_NE(*stop_generation(gens, "gen-shop-fresh"), recorded);
}

TEST(CancelLoginAssist, TwoCancelsCountTwoAndTheFirstEndsAnAssistantThatRecordedZero) {
  AssistGenerations gens;
  const auto recorded = *stop_generation(gens, "gen-shop-twice");
  EXPECT_EQ(recorded, 0u) << "a shop without an entry counts 0";
  ASSERT_TRUE(cancel_login_assist(gens, "gen-shop-twice", {}).has_value());
  EXPECT_NE(*stop_generation(gens, "gen-shop-twice"), recorded);
  ASSERT_TRUE(cancel_login_assist(gens, "gen-shop-twice", {}).has_value());
  EXPECT_EQ(stop_generation(gens, "gen-shop-twice"), 2u);
  EXPECT_EQ(stop_generation(gens, "gen-shop-other"), 0u) << "shops count apart";
}

TEST(RefreshLoginAssist, CountsApartFromStopsAndLeavesTheStateAlone) {
  AssistGenerations gens;
  StateLog log;
  ASSERT_TRUE(refresh_login_assist_cmd(gens, "gen-shop-refresh").has_value());
  ASSERT_TRUE(refresh_login_assist_cmd(gens, "gen-shop-refresh").has_value());
  EXPECT_EQ(refresh_generation(gens, "gen-shop-refresh"), 2u);
  EXPECT_EQ(stop_generation(gens, "gen-shop-refresh"), 0u);
  ASSERT_TRUE(cancel_login_assist(gens, "gen-shop-refresh", log.sink()).has_value());
  EXPECT_EQ(refresh_generation(gens, "gen-shop-refresh"), 2u) << "a cancel is no refresh";
  EXPECT_EQ(log.calls.size(), 1u);
}

TEST(CounterMap, AHolderThatFailedBreaksItForGood) {
  detail::CounterMap map;
  ASSERT_EQ(map.increment("s"), 1u);
  EXPECT_THROW((void)map.update("s", [](std::uint64_t& v) {
    v = 99;
    throw std::runtime_error("holder failed");
  }),
               std::runtime_error);
  for (auto result : {map.read("s"), map.increment("s"), map.read("other")}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, kAssistLockUnavailable);
  }
}

}  // namespace
}  // namespace vorlix::login_work
