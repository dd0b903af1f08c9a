#pragma once
// Scripted injection backend: records every event the code under test posts.

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/input.h"

namespace platform::fake {

struct MouseCall {
  MouseEventType type;
  double x;
  double y;
  bool operator==(const MouseCall&) const = default;
};
struct ProximityCall {
  bool enter;
  bool operator==(const ProximityCall&) const = default;
};
using InputCall = std::variant<MouseCall, ProximityCall, TabletPoint>;

struct InputState {
  std::mutex mu;
  bool tablet = true;       // false: no tablet device (proximity and tablet events fail)
  std::optional<std::string> tablet_problem;  // what pen_tablet_problem() says
  std::string mouse_error;  // non-empty: post_mouse fails with it
  std::vector<InputCall> calls;
};

InputState& input();
void reset_input();
// The calls so far, and none after.
std::vector<InputCall> take_input_calls();

}  // namespace platform::fake
