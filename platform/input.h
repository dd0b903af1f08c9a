#pragma once
// Pointer and pen events in global desktop coordinates (pixels, the top left
// of the whole desktop at 0,0). One left button for the whole desktop.

#include <cstdint>
#include <vector>

#include "rt/error.h"

namespace platform {

enum class MouseEventType { LeftDown, LeftUp, Moved, Dragged };

// Moves the pointer to (x, y) and presses or releases the left button.
// X11: XTest (pressure is not carried: XTest devices have no such axis).
rt::Result<void> post_mouse(MouseEventType type, double x, double y);

// The pen, where the platform has a tablet device (X11: a uinput tablet,
// when /dev/uinput is writable). Proximity frames each stroke.
rt::Result<void> post_tablet_proximity(bool enter);

struct TabletPoint {
  MouseEventType type = MouseEventType::Moved;
  double x = 0;
  double y = 0;
  double pressure = 0;  // 0..1
  double tilt_x = 0;    // -1..1 (±90 degrees)
  double tilt_y = 0;
  bool operator==(const TabletPoint&) const = default;
};
rt::Result<void> post_tablet(const TabletPoint& p);

// The events a uinput pen writes for one step, built without the device.
namespace pen {

inline constexpr std::int32_t ABS_XY_MAX = 32767;  // axes span the whole screen
inline constexpr std::int32_t PRESSURE_MAX = 4095;
inline constexpr std::int32_t TILT_MAX = 90;  // degrees, -90..90

struct Event {
  std::uint16_t type = 0;  // EV_KEY, EV_ABS, EV_SYN
  std::uint16_t code = 0;
  std::int32_t value = 0;
  bool operator==(const Event&) const = default;
};

enum class Step { Enter, Down, Move, Up, Leave };

// `p` in global pixels on a screen of screen_w x screen_h; Enter and Leave
// use only the step.
std::vector<Event> events(Step step, const TabletPoint& p, std::uint32_t screen_w, std::uint32_t screen_h);

// A pixel position as an absolute axis value: the centre of the pixel.
std::int32_t abs_axis(double pixel, std::uint32_t screen_size);

}  // namespace pen

}  // namespace platform
