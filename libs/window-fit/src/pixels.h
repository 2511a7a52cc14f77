#pragma once
// Saturating physical-pixel arithmetic shared by the geometry and the window calls.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vorlix::window_fit::detail {

inline constexpr std::uint32_t kMaxPixels = std::numeric_limits<std::uint32_t>::max();

// Nearest integer, halves away from zero, clamped to [0, 2^32-1]; NaN gives 0.
inline std::uint32_t round_pixels(double x) {
  if (!(x > 0)) return 0;
  if (x >= static_cast<double>(kMaxPixels)) return kMaxPixels;
  return static_cast<std::uint32_t>(std::round(x));
}

inline std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

inline std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} + b, kMaxPixels));
}

inline std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} * b, kMaxPixels));
}

}  // namespace vorlix::window_fit::detail
