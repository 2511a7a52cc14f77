/*
 * Runs fit_geometry over tables of work areas, window sizes and scales, and compares the resulting
 * size, minimum and position as one value. Each test builds a local array and hands its two ends
 * to a shared loop, so no state passes between cases. The tables cover ordinary screens, unusable
 * scales, rounding and the limits of the integer types.
 */
#include "vorlix/window_fit/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace vorlix::window_fit {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FitResult, outside the unnamed one below.
void PrintTo(const FitResult& r, std::ostream* os) {
  *os << "size " << r.width << "x" << r.height << ", min " << r.min_width << "x" << r.min_height << ", at " << r.x
      << "," << r.y;
}

namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMinI32 = std::numeric_limits<std::int32_t>::min();

// Rows are filled by position, so field order matters. Outer minus inner size gives the
// decorations, such as 828 - 800 = 28 px.
struct Case {
  const char* name;
  WorkArea work;
  std::uint32_t inner_width, inner_height, outer_width, outer_height;
  double scale;
  FitResult want;
};

void expect_cases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    // A mismatch does not stop the loop, and all rows fail on this same line, so the name tells
    // them apart.
    EXPECT_EQ(fit_geometry(c->work, c->inner_width, c->inner_height, c->outer_width, c->outer_height, c->scale),
              c->want)
        << c->name;
  }
}

// In the first row nine tenths of 875 is 787, less 28 px of decorations is 759, and y is 25 + (875
// - 787) / 2 = 69. On the 200 px area a 16 px margin on both sides leaves 168, tighter than the
// share of 180.
TEST(FitGeometry, CapsToTheWorkAreaLessDecorationsAndCentres) {
  const Case cases[] = {
      {"laptop below a 25 px panel", {0, 25, 1440, 875}, 1280, 800, 1280, 828, 1, {1280, 759, 900, 560, 80, 69}},
      {"same laptop at scale 2", {0, 50, 2880, 1750}, 2560, 1600, 2560, 1656, 2, {2560, 1519, 1800, 1120, 160, 137}},
      {"small screen lowers the minimum to the size", {0, 0, 800, 600}, 1280, 800, 1280, 828, 1,
       {720, 512, 720, 512, 40, 30}},
      {"margin caps tighter than the share on a tiny area", {10, -20, 200, 200}, 1280, 800, 1280, 828, 1,
       {168, 140, 168, 140, 26, -4}},
      {"monitor left of the primary", {-1440, 0, 1440, 900}, 1280, 800, 1280, 828, 1,
       {1280, 782, 900, 560, -1360, 45}},
      {"a window that fits is only centred", {0, 25, 1440, 875}, 1000, 700, 1000, 728, 1,
       {1000, 700, 900, 560, 220, 98}},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

TEST(FitGeometry, UnusableScaleCountsAsOne) {
  // NaN compares false with everything, so a plain scale <= 0 check would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const FitResult at_one{1280, 759, 900, 560, 80, 69};
  const Case cases[] = {
      {"zero", {0, 25, 1440, 875}, 1280, 800, 1280, 828, 0, at_one},
      {"negative zero", {0, 25, 1440, 875}, 1280, 800, 1280, 828, -0.0, at_one},
      {"negative", {0, 25, 1440, 875}, 1280, 800, 1280, 828, -2, at_one},
      {"NaN", {0, 25, 1440, 875}, 1280, 800, 1280, 828, nan, at_one},
      {"infinity", {0, 25, 1440, 875}, 1280, 800, 1280, 828, inf, at_one},
      {"minus infinity", {0, 25, 1440, 875}, 1280, 800, 1280, 828, -inf, at_one},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

TEST(FitGeometry, RoundsLogicalPixelsHalfAwayFromZero) {
  const Case cases[] = {
      // 16 x 0.15625 = 2.5 -> 3, so the margin is 6 and caps 50 px at 44.
      {"margin of 2.5 px rounds up", {0, 0, 50, 50}, 100, 100, 100, 100, 0.15625, {44, 44, 44, 44, 3, 3}},
      // 560 x 0.09375 = 52.5 -> 53; 900 x 0.09375 = 84.375 -> 84.
      {"minimum of 52.5 px rounds up", {0, 0, 2000, 2000}, 1000, 1000, 1000, 1000, 0.09375,
       {1000, 1000, 84, 53, 500, 500}},
      {"huge scale saturates the margin", {0, 0, 1000, 1000}, 500, 500, 500, 500, 1e300, {1, 1, 1, 1, 499, 499}},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// Halving drops the fraction: (4294967295 - 1280) / 2 is 2147483007. Starting from kMinI32, y is
// -2147483648 + 2147483233 = -415, while x already starts at kMaxI32 and has to stay there.
TEST(FitGeometry, ExtremesNeverWrap) {
  const Case cases[] = {
      {"empty work area", {0, 0, 0, 0}, 1280, 800, 1280, 828, 1, {1, 1, 1, 1, 0, 0}},
      {"empty work area keeps its origin", {100, 200, 0, 0}, 1280, 800, 1280, 828, 1, {1, 1, 1, 1, 100, 200}},
      {"largest work area", {0, 0, kMaxU32, kMaxU32}, 1280, 800, 1280, 828, 1,
       {1280, 800, 900, 560, 2147483007, 2147483233}},
      {"nine tenths of the largest work area", {0, 0, kMaxU32, kMaxU32}, 4000000000, 4000000000, 4000000000,
       4000000000, 1, {3865470565, 3865470565, 900, 560, 214748365, 214748365}},
      {"position clamps to the coordinate range", {kMaxI32, kMinI32, kMaxU32, kMaxU32}, 1280, 800, 1280, 828, 1,
       {1280, 800, 900, 560, kMaxI32, -415}},
      {"outer smaller than inner means no decorations", {0, 25, 1440, 875}, 1280, 800, 1000, 700, 1,
       {1280, 787, 900, 560, 80, 69}},
      {"largest inner size", {0, 25, 1440, 875}, kMaxU32, kMaxU32, kMaxU32, kMaxU32, 1,
       {1296, 787, 900, 560, 72, 69}},
      {"decorations larger than the work area", {0, 25, 1440, 875}, 0, 0, kMaxU32, kMaxU32, 1,
       {1, 1, 1, 1, 0, 25}},
      {"zero inner size becomes one pixel", {0, 0, 1440, 900}, 0, 0, 0, 0, 1, {1, 1, 1, 1, 719, 449}},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace vorlix::window_fit
