#pragma once
// Secret random values (tokens, nonces, unique names), from the kernel's random
// source only. When the source fails the caller gets the system's error and reports
// it as its own failure kind: no weaker source (clock, pid, address) stands in.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace vorlix::uuid {

// Fills `out` completely (retrying after a signal); the errno of the failure otherwise.
std::expected<void, std::error_code> fill_random(std::span<unsigned char> out);

// `bytes` random bytes as 2 × `bytes` lower-case hex digits.
std::expected<std::string, std::error_code> random_hex(std::size_t bytes);

}  // namespace vorlix::uuid
