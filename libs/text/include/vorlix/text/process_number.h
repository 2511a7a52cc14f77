#pragma once
// The two numbers a process leaves for others to read: the port it listens on and its
// own process id. Every reader of such a number, whether written in a file, on a
// command line or in a JSON record, takes it by these rules:
// - a port is 1..65535 (0 names no listener anyone can reach);
// - a process id is 1..2^32 - 1 (0 names no one process: a signal to it reaches the
//   whole group);
// - as text: ASCII digits with at most one leading '+', nothing around them (callers
//   trim first); a larger value is refused, never wrapped.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorlix::text {

std::optional<std::uint16_t> parse_port(std::string_view text);
std::optional<std::uint32_t> parse_pid(std::string_view text);

// The same ranges for a number already read (a negative one is refused).
std::optional<std::uint16_t> port_from(std::int64_t value);
std::optional<std::uint16_t> port_from_unsigned(std::uint64_t value);
std::optional<std::uint32_t> pid_from(std::int64_t value);
std::optional<std::uint32_t> pid_from_unsigned(std::uint64_t value);

}  // namespace vorlix::text
