#pragma once
// Building the library's errors (library-internal).

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "vorlix/cdp/error.h"

namespace vorlix::cdp::detail {

inline std::unexpected<CdpError> fail_with(CdpErrc kind, std::string detail = {}, std::string method = {}) {
  return std::unexpected(CdpError{kind, std::move(method), std::move(detail), {}});
}

// A time limit as the error texts write it: "15s", "2s", "500ms", "1500ms".
inline std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// A size cap as the error texts write it: "64 MiB", "8 KiB", "1000 字节".
inline std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} 字节", bytes);
}

}  // namespace vorlix::cdp::detail
