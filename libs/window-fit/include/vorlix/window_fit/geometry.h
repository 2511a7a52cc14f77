#pragma once
// Where and how large the main window may be on one monitor: the pure arithmetic,
// in physical pixels, saturating per axis so that no size or position wraps.

#include <cstdint>

namespace vorlix::window_fit {

// A monitor's usable rectangle in physical pixels.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FitResult {
  std::uint32_t width = 0;  // inner size
  std::uint32_t height = 0;
  std::uint32_t min_width = 0;  // inner minimum
  std::uint32_t min_height = 0;
  std::int32_t x = 0;  // outer position
  std::int32_t y = 0;

  bool operator==(const FitResult&) const = default;
};

// The inner size no larger than the window had (at least 1), capped to 9/10 of the work
// area less a margin and less the decorations, its minimum size, and the outer position
// that centres the decorated window in the work area. A scale that is not finite or not
// above 0 counts as 1.
FitResult fit_geometry(WorkArea work, std::uint32_t inner_width, std::uint32_t inner_height,
                       std::uint32_t outer_width, std::uint32_t outer_height, double scale);

}  // namespace vorlix::window_fit
