// The app's account services: what their parts do to each other (a revocation stops the
// shop's login work) and that they close while the run time still runs.

#include "account_services.h"

#include <gtest/gtest.h>

#include "vorlix/testsupport/temp_home.h"
#include "vorlix/testsupport/unsigned_jwt.h"

namespace vorlix::desktop {
namespace {

using namespace std::chrono_literals;

TEST(AccountServices, ARevocationStopsTheShopsLoginWork) {
  testsupport::TempHome home;
  runtime::Pools pools({.io = 2, .blocking = 2});
  auto services = AccountServices::create(pools.executors());
  auto co = services->sync.begin(cookie_sync::SyncEnv{pools.executors()}, "shop1", "p1", std::nullopt,
                                 testsupport::unsigned_token("u1"), true);
  services->sync.assistance_state("shop1", "running", std::nullopt);
  const auto before = login_work::stop_generation(services->assist_generations, "shop1").value();
  co->revoke("账号运行租约已失效");
  EXPECT_EQ(login_work::stop_generation(services->assist_generations, "shop1").value(), before + 1)
      << "a running assistant of the shop ends at its next check";
  EXPECT_EQ(co->status().assistance, "stopped");
  EXPECT_EQ(co->status().error, "账号运行租约已失效");
  EXPECT_EQ(login_work::stop_generation(services->assist_generations, "shop2").value(), 0u);
  EXPECT_TRUE(services->close(30s));
  EXPECT_TRUE(services->close(30s)) << "a second close changes nothing";
}

// Closing stops every part's tasks; a coordinator left open keeps its claim (its browser
// runs on without the app) and no task of it starts afterwards.
TEST(AccountServices, CloseStopsTheTasksAndLeavesTheCoordinatorsOpen) {
  testsupport::TempHome home;
  runtime::Pools pools({.io = 2, .blocking = 2});
  auto services = AccountServices::create(pools.executors());
  auto co = services->sync.begin(cookie_sync::SyncEnv{pools.executors()}, "shop1", "p1", std::nullopt,
                                 testsupport::unsigned_token("u1"), false);
  co->start_heartbeat();  // sleeps 20 s before its first beat
  ASSERT_TRUE(services->close(30s));
  EXPECT_FALSE(co->is_closed()) << "the claim is neither ended nor owed";
  EXPECT_TRUE(services->sync.unsent_ends().empty());
  EXPECT_FALSE(services->background->spawn(pools.executors().io, []() -> boost::asio::awaitable<void> { co_return; }()));
}

}  // namespace
}  // namespace vorlix::desktop
