// The event sequence of the uinput pen, apart from the device so it can be
// checked without one.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cmath>

#include "platform/input.h"

namespace platform::pen {

namespace {

// Tablet stacks take the tip as down only above a pressure threshold (a few
// percent of the range), whatever BTN_TOUCH says; a stroke's contact frames
// start above it so the lightest touch still presses.
constexpr std::int32_t CONTACT_PRESSURE_MIN = PRESSURE_MAX * 6 / 100;

std::int32_t pressure_value(double p) {
  if (!(p > 0)) {
    p = 0;
  }
  p = std::min(p, 1.0);
  return CONTACT_PRESSURE_MIN + static_cast<std::int32_t>(std::lround(p * (PRESSURE_MAX - CONTACT_PRESSURE_MIN)));
}

std::int32_t tilt_value(double t) {
  if (std::isnan(t)) {
    t = 0;
  }
  return static_cast<std::int32_t>(std::lround(std::clamp(t, -1.0, 1.0) * TILT_MAX));
}

void push_axes(std::vector<Event>& ev, const TabletPoint& p, std::uint32_t sw, std::uint32_t sh,
               std::int32_t pressure) {
  ev.push_back({EV_ABS, ABS_X, abs_axis(p.x, sw)});
  ev.push_back({EV_ABS, ABS_Y, abs_axis(p.y, sh)});
  ev.push_back({EV_ABS, ABS_PRESSURE, pressure});
  ev.push_back({EV_ABS, ABS_TILT_X, tilt_value(p.tilt_x)});
  ev.push_back({EV_ABS, ABS_TILT_Y, tilt_value(p.tilt_y)});
}

}  // namespace

std::int32_t abs_axis(double pixel, std::uint32_t screen_size) {
  if (screen_size == 0 || std::isnan(pixel)) {
    return 0;
  }
  const double v = (std::clamp(pixel, 0.0, double(screen_size) - 1) + 0.5) * (ABS_XY_MAX + 1.0) / screen_size;
  return std::clamp(static_cast<std::int32_t>(v), 0, ABS_XY_MAX);
}

std::vector<Event> events(Step step, const TabletPoint& p, std::uint32_t screen_w, std::uint32_t screen_h) {
  std::vector<Event> ev;
  switch (step) {
    case Step::Enter: ev.push_back({EV_KEY, BTN_TOOL_PEN, 1}); break;
    case Step::Down:
      push_axes(ev, p, screen_w, screen_h, pressure_value(p.pressure));
      ev.push_back({EV_KEY, BTN_TOUCH, 1});
      break;
    case Step::Move: push_axes(ev, p, screen_w, screen_h, pressure_value(p.pressure)); break;
    case Step::Up:
      push_axes(ev, p, screen_w, screen_h, 0);
      ev.push_back({EV_KEY, BTN_TOUCH, 0});
      break;
    case Step::Leave:
      ev.push_back({EV_ABS, ABS_PRESSURE, 0});
      ev.push_back({EV_KEY, BTN_TOOL_PEN, 0});
      break;
  }
  ev.push_back({EV_SYN, SYN_REPORT, 0});
  return ev;
}

}  // namespace platform::pen
