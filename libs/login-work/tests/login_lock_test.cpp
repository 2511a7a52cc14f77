#include "vorlix/login_work/login_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorlix::login_work {
namespace {

TEST(LoginLock, OneHolderPerShop) {
  login_lock::LoginLocks locks;
  auto first = login_lock::acquire(locks, "lock-shop-a");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(login_lock::acquire(locks, "lock-shop-a").has_value()) << "second acquire of a held key";
  EXPECT_TRUE(login_lock::acquire(locks, "lock-shop-b").has_value()) << "other shops never block";
  EXPECT_FALSE(login_lock::acquire(locks, "lock-shop-a").has_value());
  first.reset();
  EXPECT_TRUE(login_lock::acquire(locks, "lock-shop-a").has_value()) << "free again once the guard is dropped";
}

TEST(LoginLock, AMovedGuardKeepsTheKeyUntilItsLastOwnerDrops) {
  login_lock::LoginLocks locks;
  std::optional<login_lock::LoginGuard> moved;
  {
    auto guard = login_lock::acquire(locks, "lock-shop-moved");
    ASSERT_TRUE(guard.has_value());
    moved.emplace(std::move(*guard));
  }  // the moved-from guard is gone; the key must still be held
  EXPECT_FALSE(login_lock::acquire(locks, "lock-shop-moved").has_value());
  EXPECT_EQ(moved->key(), "lock-shop-moved");

  auto other = login_lock::acquire(locks, "lock-shop-other");
  ASSERT_TRUE(other.has_value());
  *moved = std::move(*other);  // assignment releases the key it held before
  EXPECT_TRUE(login_lock::acquire(locks, "lock-shop-moved").has_value());
  EXPECT_FALSE(login_lock::acquire(locks, "lock-shop-other").has_value());
}

TEST(LoginLock, RacingAcquiresNeverOverlap) {
  login_lock::LoginLocks locks;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> held{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto guard = login_lock::acquire(locks, "lock-shop-race");
        if (!guard) continue;
        ++held;
        if (inside.fetch_add(1) != 0) overlapped = true;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_GT(held.load(), 0);
  EXPECT_TRUE(login_lock::acquire(locks, "lock-shop-race").has_value());
}

}  // namespace
}  // namespace vorlix::login_work
