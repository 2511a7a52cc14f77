/*
 * Pins the ranges in which text and integers count as a port or a process id: both start at 1, and
 * a value outside gives an empty optional, not a clamped or wrapped number.
 */
#include "vorlix/text/process_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vorlix::text {
namespace {

TEST(ProcessNumber, PortTextReadsOneToSixtyFiveThousandFiveHundredThirtyFive) {
  // One leading '+' and leading zeros are accepted, so "0080" is 80 in decimal; spaces, a second
  // sign or trailing letters refuse the whole text. The long run of nines does not fit 64 bits, so
  // overflow has to be refused too.
  const struct {
    std::string text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", std::nullopt},  {"1", 1},          {"65535", 65535},      {"65536", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"+8080", 8080},       {"+", std::nullopt},
      {"++1", std::nullopt}, {" 80", std::nullopt}, {"80 ", std::nullopt}, {"8 0", std::nullopt},
      {"80a", std::nullopt}, {"0x50", std::nullopt}, {"0080", 80},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(ProcessNumber, PidTextReadsOneToTwoToTheThirtyTwoLessOne) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"0", std::nullopt},  {"1", 1},           {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"+42", 42},                 {"+", std::nullopt},
      {" 42", std::nullopt}, {"42\n", std::nullopt}, {"4x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.pid) << '"' << c.text << '"';
}

TEST(ProcessNumber, ReadNumbersTakeTheSameRanges) {
  EXPECT_EQ(port_from(0), std::nullopt);
  EXPECT_EQ(port_from(1), 1);
  EXPECT_EQ(port_from(65535), 65535);
  EXPECT_EQ(port_from(65536), std::nullopt);
  EXPECT_EQ(port_from(-1), std::nullopt);
  // UINT64_MAX has the bit pattern of a signed 64-bit -1, so this checks the unsigned entry point
  // where a signed conversion would change the value.
  EXPECT_EQ(port_from_unsigned(UINT64_MAX), std::nullopt);
  EXPECT_EQ(pid_from(0), std::nullopt);
  EXPECT_EQ(pid_from(-1), std::nullopt);
  EXPECT_EQ(pid_from(4294967295), 4294967295u);
  EXPECT_EQ(pid_from(4294967296), std::nullopt);
  EXPECT_EQ(pid_from_unsigned(UINT64_MAX), std::nullopt);
}

}  // namespace
}  // namespace vorlix::text
