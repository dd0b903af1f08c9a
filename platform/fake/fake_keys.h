#pragma once
// Scripted keyboard backend: records the keys, wheel clicks and moves the code
// under test posts, and answers layout lookups from a map the test sets.

#include <cstdint>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include "platform/input.h"

namespace platform::fake {

struct KeyCall {
  std::uint16_t code;
  bool down;
  bool operator==(const KeyCall&) const = default;
};
struct ScrollCall {
  ScrollDirection direction;
  bool operator==(const ScrollCall&) const = default;
};
struct MoveCall {
  std::int32_t dx;
  std::int32_t dy;
  bool operator==(const MoveCall&) const = default;
};
using KeyboardCall = std::variant<KeyCall, ScrollCall, MoveCall>;

struct KeyboardState {
  std::mutex mu;
  LayoutMap layout;                   // what layout_map() answers
  std::set<std::uint16_t> key_errors;  // post_key fails for these codes (nothing recorded)
  bool pointer_error = false;          // post_scroll and move_pointer_by fail
  std::vector<KeyboardCall> calls;
  int layout_reads = 0;
  int bindings_released = 0;  // calls of release_key_bindings()
  int held_released = 0;      // calls of release_held_input()
  ReleasedInput held;         // what release_held_input() answers
};

KeyboardState& keyboard();
// Empty script: no layout, nothing failing, nothing recorded.
void reset_keyboard();
std::vector<KeyboardCall> take_keyboard_calls();

// The characters of a US keyboard as layout_map() would list them.
LayoutMap us_layout();

}  // namespace platform::fake
