// One normalised sample from a phone becomes a left-button mouse event at its
// place on the display, or, for a pen while pen pressure is on, a tablet
// event with pressure and tilt framed by proximity events.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

#include "input/input.h"
#include "platform/input.h"
#include "rt/logging.h"
#include "rt/retry.h"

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

// Events that fail at every touch (a display server that is gone, presses X
// refuses on a grown screen's monitor) are logged once per change, with how
// many failed. A refused press ends only with a press that goes: the moves
// and releases around it still go.
class EventFaults {
 public:
  // `failing`: the line's words while events fail; `back`: when they go again.
  EventFaults(std::string_view failing, std::string_view back) : failing_(failing), back_(back) {}

  void failed(bool press, const rt::Error& e) {
    std::optional<std::uint64_t> news;  // the count of the state before, when this one is new
    {
      std::lock_guard lk(mu_);
      const std::uint64_t before = retry_.count();
      // The top message names the fault; its causes may hold the point.
      if (retry_.failed(e.message, rt::Retry::Clock::now())) {
        news = before;
        presses_only_ = press;
      } else if (!press) {
        presses_only_ = false;
      }
    }
    if (news && *news > 0) {
      qlog::warn(TARGET, "input::inject: {}（前の理由で {} 回）: {:#}", failing_, *news, e);
    } else if (news) {
      qlog::warn(TARGET, "input::inject: {}: {:#}", failing_, e);
    }
  }

  void succeeded(bool press) {
    std::uint64_t failures = 0;
    {
      std::lock_guard lk(mu_);
      if (!retry_.failing() || (presses_only_ && !press)) {
        return;
      }
      failures = retry_.count();
      retry_.succeeded();
    }
    qlog::info(TARGET, "input::inject: {}（送れなかったのは {} 回）", back_, failures);
  }

 private:
  std::string_view failing_;
  std::string_view back_;
  std::mutex mu_;
  rt::Retry retry_;
  bool presses_only_ = false;  // only presses failed since the fault began
};

// One pointer and one pen for the desktop, whichever phone or thread injects.
EventFaults& mouse_faults() {
  static EventFaults faults("マウスのイベントを送れませんでした", "マウスのイベントをまた送れます");
  return faults;
}
EventFaults& tablet_faults() {
  static EventFaults faults("タブレットのイベントを送れませんでした（マウスで送ります）",
                            "タブレットのイベントをまた送れます");
  return faults;
}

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

  const bool press = type == platform::MouseEventType::LeftDown;
  bool posted = false;
  if (pen && PEN_IN_PROXIMITY.load()) {
    auto r = platform::post_tablet({type, x, y, pressure, tilt(sample.tilt_x), tilt(sample.tilt_y)});
    if (r) {
      posted = true;
      tablet_faults().succeeded(press);
    } else {
      // The stroke still goes on, as a mouse.
      tablet_faults().failed(press, r.error());
    }
  }
  if (!posted) {
    if (auto r = platform::post_mouse(type, x, y); r) {
      mouse_faults().succeeded(press);
    } else {
      mouse_faults().failed(press, r.error());
    }
  }
  if (leave_after && PEN_IN_PROXIMITY.load()) {
    post_proximity(false);  // another phone's pen up may have left already
  }
}

}  // namespace input::macos_backend
