/*
 * Gives names to pointer phases and rectangles, and finds a monitor's rectangle by its index.
 */
#include "input/input.h"

#include "platform/display.h"

namespace input {

std::string_view phase_name(PointerPhase p) {
  switch (p) {
    case PointerPhase::Down: return "Down";
    case PointerPhase::Move: return "Move";
    case PointerPhase::Up: return "Up";
  }
  // Reached only by a value outside the enumerators.
  return "Move";
}

std::string debug_string(const ScreenRect& r) {
  return fmt::format("ScreenRect {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width, r.height);
}

}  // namespace input

namespace input::macos_backend {

rt::Result<ScreenRect> rect_for_display(std::size_t index) {
  auto list = platform::monitors();
  if (!list) {
    return rt::Error("platform::monitors (XRRGetMonitors)", std::move(list).error());
  }
  // The list is fetched on each call, so the index is checked against the current monitors: of
  // two, 0 and 1 pass.
  if (index >= list->size()) {
    return rt::errorf("no monitor at index {}", index);
  }
  const auto& m = (*list)[index];
  return ScreenRect{m.x, m.y, m.width, m.height};
}

}  // namespace input::macos_backend
