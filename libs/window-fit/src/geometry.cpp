/*
 * Works out width and height independently: fit_geometry turns the scale into a margin and
 * minimums in physical pixels, fit_axis runs once per axis, and the two results are merged.
 * Nothing is stored and no window is touched, so equal input gives equal output.
 */
#include "vorlix/window_fit/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "pixels.h"

namespace vorlix::window_fit {

namespace {

using detail::round_pixels;
using detail::sat_add;
using detail::sat_mul;
using detail::sat_sub;

constexpr double kMarginBase = 16;  // logical px, kept on each side
constexpr std::uint64_t kShareNumerator = 9;
constexpr std::uint64_t kShareDenominator = 10;
constexpr double kMinWidth = 900;  // logical px
constexpr double kMinHeight = 560;
constexpr std::uint32_t kSmallestSize = 1;
constexpr double kFallbackScale = 1.0;

struct Axis {
  std::uint32_t size;
  std::uint32_t minimum;
  std::int32_t position;
};

// For a work height of 875 starting at 25, inner 800, outer 828 and margin 32: decorations 28,
// share 787, cap 787, size 759, position 25 + (875 - 787) / 2 = 69.
Axis fit_axis(std::int32_t origin, std::uint32_t work, std::uint32_t inner, std::uint32_t outer,
              std::uint32_t margin, std::uint32_t minimum) {
  const std::uint32_t deco = sat_sub(outer, inner);
  // Taken in 64 bits, because nine times a 32-bit size can overflow.
  const auto share = static_cast<std::uint32_t>(std::uint64_t{work} * kShareNumerator / kShareDenominator);
  // The margin decides only on small work areas: at 200 with margin 32 the cap is 168, not 180.
  const std::uint32_t cap = std::min(share, sat_sub(work, margin));
  const std::uint32_t largest = std::max(sat_sub(cap, deco), kSmallestSize);
  const std::uint32_t size = std::max(std::min(largest, inner), kSmallestSize);
  // The offset can reach 2^31 - 1, so the sum is taken wide and clamped.
  const std::int64_t position = std::int64_t{origin} + sat_sub(work, sat_add(size, deco)) / 2;
  // The minimum is lowered to the size where the work area has no room for it, so it never exceeds
  // the size.
  return Axis{
      .size = size,
      .minimum = std::min(size, minimum),
      .position = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          position, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())),
  };
}

}  // namespace

FitResult fit_geometry(WorkArea work, std::uint32_t inner_width, std::uint32_t inner_height,
                       std::uint32_t outer_width, std::uint32_t outer_height, double scale) {
  const double s = std::isfinite(scale) && scale > 0 ? scale : kFallbackScale;
  const std::uint32_t margin = sat_mul(2, round_pixels(kMarginBase * s));
  const Axis x = fit_axis(work.x, work.width, inner_width, outer_width, margin, round_pixels(kMinWidth * s));
  const Axis y = fit_axis(work.y, work.height, inner_height, outer_height, margin, round_pixels(kMinHeight * s));
  return FitResult{
      .width = x.size,
      .height = y.size,
      .min_width = x.minimum,
      .min_height = y.minimum,
      .x = x.position,
      .y = y.position,
  };
}

}  // namespace vorlix::window_fit
