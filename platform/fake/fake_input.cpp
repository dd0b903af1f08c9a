/*
 * Records injected mouse and tablet events in one list, so their order relative to each other is
 * kept. Failures are scripted separately for mouse and tablet, and a failed call leaves no record.
 */
#include "platform/fake/fake_input.h"

namespace platform::fake {

InputState& input() {
  static InputState s;
  return s;
}

void reset_input() {
  auto& s = input();
  std::lock_guard lk(s.mu);
  s.tablet = true;
  s.tablet_problem.reset();
  s.mouse_error.clear();
  s.calls.clear();
}

std::vector<InputCall> take_input_calls() {
  auto& s = input();
  std::lock_guard lk(s.mu);
  // Copying out and emptying are one step under the lock, so an event posted meanwhile lands in
  // this batch or the next, never in both or neither.
  return std::exchange(s.calls, {});
}

}  // namespace platform::fake

namespace platform {

rt::Result<void> post_mouse(MouseEventType type, double x, double y) {
  auto& s = fake::input();
  std::lock_guard lk(s.mu);
  if (!s.mouse_error.empty()) {
    return rt::Error(s.mouse_error);
  }
  s.calls.emplace_back(fake::MouseCall{type, x, y});
  return {};
}

rt::Result<void> post_tablet_proximity(bool enter) {
  auto& s = fake::input();
  std::lock_guard lk(s.mu);
  if (!s.tablet) {
    return rt::Error("no tablet device");
  }
  s.calls.emplace_back(fake::ProximityCall{enter});
  return {};
}

// A point is recorded whether or not the pen was reported in proximity first.
rt::Result<void> post_tablet(const TabletPoint& p) {
  auto& s = fake::input();
  std::lock_guard lk(s.mu);
  if (!s.tablet) {
    return rt::Error("no tablet device");
  }
  s.calls.emplace_back(p);
  return {};
}

std::optional<std::string> pen_tablet_problem() {
  auto& s = fake::input();
  std::lock_guard lk(s.mu);
  return s.tablet_problem;
}

}  // namespace platform
