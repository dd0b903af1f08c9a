#pragma once
// The window's size rules, as plain functions of logical points so they can be
// checked without a display.

#include <cstddef>
#include <optional>
#include <vector>

namespace ui {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// A monitor's rectangle in logical points.
struct Screen {
  Point origin;
  Size size;
};

inline constexpr Size INITIAL_MAX{390, 770};  // initial size: upper bound
inline constexpr Size FIT_MIN{390, 480};      // lower bound after fitting to the screen
inline constexpr Size RESIZE_MIN{390, 770};   // resize request clamp range
inline constexpr Size RESIZE_MAX{1600, 1200};
inline constexpr Size SCREEN_MARGIN{40, 80};  // kept free on the screen

// The inner size the window opens with on a main display of `screen` points;
// the upper bound when there is no display.
Size initial_size(std::optional<Size> screen);

// The inner size for a page's resize request on the screen the window is on;
// without a screen only the fixed range applies.
Size resize_size(Size requested, std::optional<Size> screen);

// Where the window's outer frame must move so it lies on `screen`, per axis;
// nothing when it already does.
std::optional<Point> keep_on_screen(Point position, Size outer, const Screen& screen);

// Where the window's outer frame must move when it opened where nobody looks
// (the window manager put it on the virtual display, or off every monitor):
// centred on the main one of `seen`, the monitors the user looks at (the one
// at `primary`, else the one nearest the desktop's top left), kept on it.
// Nothing when the frame's centre is on one of `seen`, or none is known.
std::optional<Point> onto_seen_monitor(Point position, Size outer, const std::vector<Screen>& seen,
                                       std::optional<std::size_t> primary);

}  // namespace ui
