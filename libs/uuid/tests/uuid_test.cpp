/*
 * Checks the text shape of random_uuid and random_hex, and that two draws differ.
 */
#include "vorlix/uuid/uuid.h"

#include "vorlix/uuid/random.h"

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

TEST(RandomHex, TwoLowerCaseHexDigitsPerByteAndNeverRepeats) {
  // Also matches empty text, which the 0-byte case gives; the size check pins the length.
  const std::regex shape("[0-9a-f]*");
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{32}}) {
    auto first = random_hex(bytes);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->size(), 2 * bytes);
    EXPECT_TRUE(std::regex_match(*first, shape)) << *first;
  }
  // Compared at 32 bytes only: two 1-byte draws would be equal about once in 256 runs, and two
  // empty ones always.
  EXPECT_NE(random_hex(32).value(), random_hex(32).value());
}

}  // namespace
}  // namespace vorlix::uuid
