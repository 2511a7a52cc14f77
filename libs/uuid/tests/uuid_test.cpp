#include "vorlix/uuid/uuid.h"

#include <gtest/gtest.h>

#include <regex>

namespace vorlix::uuid {
namespace {

TEST(RandomUuid, IsAVersionFourUuidInLowerCaseAndNeverRepeats) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto first = random_uuid();
  auto second = random_uuid();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(*first, shape)) << *first;
  EXPECT_TRUE(std::regex_match(*second, shape)) << *second;
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace vorlix::uuid
