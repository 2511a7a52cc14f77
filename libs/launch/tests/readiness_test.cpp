/*
 * Pins how long a recorded readiness pass counts and when its entry leaves the cache. Instants are
 * passed in as offsets from t0, so the tests need no sleeping. A look-up changes nothing, while a
 * record stores the key's instant and drops entries that went stale.
 */
#include "vorlix/launch/readiness.h"

#include <gtest/gtest.h>

namespace vorlix::launch {
namespace {

using namespace std::chrono_literals;

TEST(ReadinessCache, FreshForLessThanThirtyWholeSeconds) {
  ReadinessCache cache;
  const ReadinessCache::Instant t0{};
  const ReadinessCache::Key key{"alice:org1", "shop1", "prof1"};
  EXPECT_FALSE(cache.fresh(key, t0)) << "nothing passed yet";
  cache.record(key, t0);
  EXPECT_TRUE(cache.fresh(key, t0));
  EXPECT_TRUE(cache.fresh(key, t0 + 29s));
  // 29.9 s holds 29 whole seconds, still under 30, so the pass counts.
  EXPECT_TRUE(cache.fresh(key, t0 + 29900ms));
  EXPECT_FALSE(cache.fresh(key, t0 + 30s));
  EXPECT_FALSE(cache.fresh(key, t0 + 30001ms));
  // Keys compare exactly, part by part.
  EXPECT_FALSE(cache.fresh({"bob:org1", "shop1", "prof1"}, t0));
  EXPECT_FALSE(cache.fresh({"alice:org1", "shop1", "prof2"}, t0));
  EXPECT_FALSE(cache.fresh({"alice:org1", "Shop1", "prof1"}, t0));
}

TEST(ReadinessCache, ARecordPrunesWhatWentStaleAndRefreshesItsOwnKey) {
  ReadinessCache cache;
  const ReadinessCache::Instant t0{};
  cache.record({"a", "s1", "p"}, t0);
  cache.record({"a", "s2", "p"}, t0 + 10s);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.fresh({"a", "s1", "p"}, t0 + 31s));
  EXPECT_EQ(cache.size(), 2u) << "a look-up never removes";
  cache.record({"a", "s1", "p"}, t0 + 35s);  // replaces its stale entry
  EXPECT_EQ(cache.size(), 2u);
  // The age runs from the second record: 60 - 35 = 25 s.
  EXPECT_TRUE(cache.fresh({"a", "s1", "p"}, t0 + 60s));
  cache.record({"b", "s3", "p"}, t0 + 45s);  // s2 (35 s old) goes
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.fresh({"a", "s2", "p"}, t0 + 45s));
}

}  // namespace
}  // namespace vorlix::launch
