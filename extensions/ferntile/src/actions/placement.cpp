/*
 * Works out where a window lands when it changes display, as plain arithmetic on rectangles with
 * no call to the window system. place_on finds the current display through display_of, carries the
 * window's offset over to the target, and clamps each axis by itself. Sums are done in 64 bits and
 * narrowed only once the result lies within the target.
 */
#include "actions/placement.h"

#include <algorithm>

namespace ferntile::actions {

namespace {

// The far edges are excluded, so side by side displays never both claim a pixel.
bool contains(const platform::Monitor& m, std::int64_t x, std::int64_t y) {
  return x >= m.x && x < std::int64_t(m.x) + m.width && y >= m.y && y < std::int64_t(m.y) + m.height;
}

// Start of a span of `size` inside [lo, lo + room), as near `want` as fits;
// a span larger than the room starts at lo.
std::int64_t clamp_span(std::int64_t want, std::int64_t lo, std::int64_t room, std::int64_t size) {
  // With lo 1920, room 1280 and size 800, a want of 2600 is cut to 2400. With size 1500 the limit
  // would be 1700, and the outer max brings it back to 1920.
  return std::max(lo, std::min(want, lo + room - size));
}

}  // namespace

// The result refers into `displays` or to `main`, so both must outlive its use. Where displays
// overlap, the first in the list wins.
const platform::Monitor& display_of(const platform::Rect& frame, const std::vector<platform::Monitor>& displays,
                                    const platform::Monitor& main) {
  // Halves rounded down, as the coordinates are whole pixels.
  const std::int64_t cx = std::int64_t(frame.x) + frame.width / 2;
  const std::int64_t cy = std::int64_t(frame.y) + frame.height / 2;
  for (const auto& m : displays) {
    if (contains(m, cx, cy)) {
      return m;
    }
  }
  return main;
}

std::optional<platform::Rect> place_on(const platform::Rect& frame, const std::vector<platform::Monitor>& displays,
                                       const platform::Monitor& main, const platform::Monitor& target) {
  const platform::Monitor& current = display_of(frame, displays, main);
  if (current.id == target.id) {
    return std::nullopt;
  }
  platform::Rect out;
  // The size is cut before the position is clamped, so the span always fits its room.
  out.width = std::min(frame.width, target.width);
  out.height = std::min(frame.height, target.height);
  const std::int64_t x = std::int64_t(target.x) + (std::int64_t(frame.x) - current.x);
  const std::int64_t y = std::int64_t(target.y) + (std::int64_t(frame.y) - current.y);
  out.x = static_cast<std::int32_t>(clamp_span(x, target.x, target.width, out.width));
  out.y = static_cast<std::int32_t>(clamp_span(y, target.y, target.height, out.height));
  return out;
}

std::optional<platform::Monitor> main_display(const std::vector<platform::Monitor>& displays) {
  auto primary = std::find_if(displays.begin(), displays.end(), [](const auto& m) { return m.primary; });
  if (primary != displays.end()) {
    return *primary;
  }
  // Checked before front(), which must not be called on an empty vector.
  if (displays.empty()) {
    return std::nullopt;
  }
  return displays.front();
}

}  // namespace ferntile::actions
