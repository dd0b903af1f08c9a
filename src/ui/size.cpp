/*
 * Works out window sizes and positions from plain numbers, without asking a window system. A
 * requested size is held to fixed bounds first and to the screen less a margin second. Positions
 * are pulled back per axis, and a frame that needs no move gives nothing.
 */
#include "ui/size.h"

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

// A value below the range becomes the lower end, above it the upper end.
double clamp_to(double v, double lo, double hi) {
  // NaN compares false with everything, so without its own test it would pass through both bounds
  // unchanged.
  if (std::isnan(v) || v < lo) {
    return lo;
  }
  return v > hi ? hi : v;
}

Size fit_to_screen(Size s, Size screen) {
  // The minimum is applied last and wins over the screen: a height of 500 leaves 420 after the
  // margin, which is raised to 480.
  return {std::max(std::min(s.width, screen.width - SCREEN_MARGIN.width), FIT_MIN.width),
          std::max(std::min(s.height, screen.height - SCREEN_MARGIN.height), FIT_MIN.height)};
}

double keep_axis(double p, double origin, double screen, double outer) {
  // The origin is applied last, so a frame wider than the screen keeps its left edge visible: 900
  // on 800 at origin 0 gives 0, not -100.
  return std::max(std::min(p, origin + screen - outer), origin);
}

}  // namespace

Size initial_size(std::optional<Size> screen) {
  if (!screen) {
    return INITIAL_MAX;
  }
  return fit_to_screen(INITIAL_MAX, *screen);
}

Size resize_size(Size requested, std::optional<Size> screen) {
  Size s{clamp_to(requested.width, RESIZE_MIN.width, RESIZE_MAX.width),
         clamp_to(requested.height, RESIZE_MIN.height, RESIZE_MAX.height)};
  return screen ? fit_to_screen(s, *screen) : s;
}

std::optional<Point> keep_on_screen(Point position, Size outer, const Screen& screen) {
  Point n{keep_axis(position.x, screen.origin.x, screen.size.width, outer.width),
          keep_axis(position.y, screen.origin.y, screen.size.height, outer.height)};
  if (n == position) {
    return std::nullopt;
  }
  return n;
}

std::optional<Point> onto_seen_monitor(Point position, Size outer, const std::vector<Screen>& seen,
                                       std::optional<std::size_t> primary) {
  const Point centre{position.x + outer.width / 2, position.y + outer.height / 2};
  const auto on = [&](const Screen& s) {
    // The far edges are excluded, so a centre on the border between two adjacent monitors counts
    // for one of them.
    return centre.x >= s.origin.x && centre.x < s.origin.x + s.size.width && centre.y >= s.origin.y &&
           centre.y < s.origin.y + s.size.height;
  };
  if (seen.empty() || std::any_of(seen.begin(), seen.end(), on)) {
    return std::nullopt;
  }
  const Screen* main = nullptr;
  if (primary && *primary < seen.size()) {
    main = &seen[*primary];
  } else {
    for (const Screen& s : seen) {
      if (main == nullptr || s.origin.x + s.origin.y < main->origin.x + main->origin.y) {
        main = &s;
      }
    }
  }
  const Point centred{main->origin.x + std::floor((main->size.width - outer.width) / 2),
                      main->origin.y + std::floor((main->size.height - outer.height) / 2)};
  // keep_on_screen gives nothing when the centred position already fits, and that position is
  // still the move to make.
  return keep_on_screen(centred, outer, *main).value_or(centred);
}

}  // namespace ui
