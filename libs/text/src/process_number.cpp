/*
 * Text goes through parse_decimal, which bounds it from above, and then through the same range
 * check as a number already read, so both kinds of input follow one rule.
 */
#include "vorlix/text/process_number.h"

namespace vorlix::text {
namespace {

constexpr std::uint64_t kMaxPort = 65535;
constexpr std::uint64_t kMaxPid = 0xFFFFFFFFull;

// Digits with at most one leading '+', at most `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Catches a lone "+" as well as empty text; in "++1" the second sign fails the digit test below.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so value is at most max before it is multiplied and cannot
    // overflow 64 bits however long the text is. For a port, "65536" passes 6553 and is refused at
    // the last digit.
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::uint16_t> port_from_unsigned(std::uint64_t value) {
  if (value < 1 || value > kMaxPort) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> port_from(std::int64_t value) {
  if (value < 0) return std::nullopt;
  return port_from_unsigned(static_cast<std::uint64_t>(value));
}

std::optional<std::uint32_t> pid_from_unsigned(std::uint64_t value) {
  if (value < 1 || value > kMaxPid) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> pid_from(std::int64_t value) {
  if (value < 0) return std::nullopt;
  return pid_from_unsigned(static_cast<std::uint64_t>(value));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  auto value = parse_decimal(text, kMaxPort);
  // parse_decimal accepts "0" and "000"; the lower bound is applied here.
  return value ? port_from_unsigned(*value) : std::nullopt;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  auto value = parse_decimal(text, kMaxPid);
  return value ? pid_from_unsigned(*value) : std::nullopt;
}

}  // namespace vorlix::text
