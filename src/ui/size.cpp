#include "ui/size.h"

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

// A value below the range becomes the lower end, above it the upper end.
double clamp_to(double v, double lo, double hi) {
  if (std::isnan(v) || v < lo) {
    return lo;
  }
  return v > hi ? hi : v;
}

Size fit_to_screen(Size s, Size screen) {
  return {std::max(std::min(s.width, screen.width - SCREEN_MARGIN.width), FIT_MIN.width),
          std::max(std::min(s.height, screen.height - SCREEN_MARGIN.height), FIT_MIN.height)};
}

double keep_axis(double p, double origin, double screen, double outer) {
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

}  // namespace ui
