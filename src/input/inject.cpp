// One normalised sample from a phone becomes a left-button mouse event at its
// place on the display, or, for a pen while pen pressure is on, a tablet
// event with pressure and tilt framed by proximity events.
#include <algorithm>
#include <cmath>

#include "input/input.h"
#include "platform/input.h"
#include "rt/logging.h"

namespace input::macos_backend {

namespace {

constexpr std::string_view TARGET = "quillmar::input";

double clamp_unit(double v) {
  if (!(v > 0)) {
    return 0;  // negative and NaN
  }
  return std::min(v, 1.0);
}

double tilt(std::int32_t degrees) { return std::clamp(degrees / 90.0, -1.0, 1.0); }

}  // namespace

double map_axis(double n, std::int32_t origin, std::uint32_t size) {
  const double p = origin + clamp_unit(n) * size;
  return std::min(p, origin + std::max<double>(size, 1) - 1);
}

void post_proximity(bool enter) {
  if (platform::post_tablet_proximity(enter)) {
    PEN_IN_PROXIMITY.store(enter);
  }
}

void inject(const ScreenRect& rect, const PointerSample& sample) {
  const bool pen = sample.is_pen && PEN_PRESSURE.load();
  if (pen && sample.phase == PointerPhase::Down) {
    if (!PEN_IN_PROXIMITY.load()) {
      post_proximity(true);
    }
  }
  if (!pen && PEN_IN_PROXIMITY.load()) {
    post_proximity(false);  // a finger or a mouse ends any pen stroke
  }

  platform::MouseEventType type;
  bool leave_after = false;
  switch (sample.phase) {
    case PointerPhase::Down:
      type = platform::MouseEventType::LeftDown;
      BUTTON_DOWN.store(true);
      break;
    case PointerPhase::Move:
      type = BUTTON_DOWN.load() ? platform::MouseEventType::Dragged : platform::MouseEventType::Moved;
      break;
    default:
      type = platform::MouseEventType::LeftUp;
      BUTTON_DOWN.store(false);
      leave_after = pen;
      break;
  }

  const double x = map_axis(sample.x, rect.x, rect.width);
  const double y = map_axis(sample.y, rect.y, rect.height);
  const double pressure = clamp_unit(sample.pressure);

  bool posted = false;
  if (pen && PEN_IN_PROXIMITY.load()) {
    auto r = platform::post_tablet({type, x, y, pressure, tilt(sample.tilt_x), tilt(sample.tilt_y)});
    if (r) {
      posted = true;
    } else {
      // The stroke still goes on, as a mouse.
      qlog::warn(TARGET, "input::inject: タブレットのイベントを送れませんでした（マウスで送ります）: {:#}", r.error());
    }
  }
  if (!posted) {
    if (auto r = platform::post_mouse(type, x, y); !r) {
      qlog::warn(TARGET, "input::inject: マウスのイベントを送れませんでした: {:#}", r.error());
    }
  }
  if (leave_after && PEN_IN_PROXIMITY.load()) {
    post_proximity(false);  // another phone's pen up may have left already
  }
}

}  // namespace input::macos_backend
