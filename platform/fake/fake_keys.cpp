/*
 * Records key, wheel and pointer calls in one list, which keeps their order across the three
 * kinds, and answers layout lookups from a map the test supplies. Calls scripted to fail return
 * before anything is recorded. Each access goes through the one shared state and its mutex, which
 * the functions here take for themselves, so a caller must not already hold it.
 */
#include "platform/fake/fake_keys.h"

#include <utility>

namespace platform::fake {

KeyboardState& keyboard() {
  static KeyboardState s;
  return s;
}

void reset_keyboard() {
  auto& s = keyboard();
  std::lock_guard lk(s.mu);
  s.layout.clear();
  s.key_errors.clear();
  s.pointer_error = false;
  s.calls.clear();
  s.layout_reads = 0;
  s.bindings_released = 0;
}

std::vector<KeyboardCall> take_keyboard_calls() {
  auto& s = keyboard();
  std::lock_guard lk(s.mu);
  return std::exchange(s.calls, {});
}

// Builds a fresh map and touches no shared state; a test has to store it in the layout field
// before layout_map() answers with it.
LayoutMap us_layout() {
  // Position code, then the character without and with Shift.
  struct Row {
    std::uint16_t code;
    char plain;
    char shifted;
  };
  static constexpr Row rows[] = {
      {0x00, 'a', 'A'}, {0x01, 's', 'S'},  {0x02, 'd', 'D'}, {0x03, 'f', 'F'}, {0x04, 'h', 'H'},  {0x05, 'g', 'G'},
      {0x06, 'z', 'Z'}, {0x07, 'x', 'X'},  {0x08, 'c', 'C'}, {0x09, 'v', 'V'}, {0x0B, 'b', 'B'},  {0x0C, 'q', 'Q'},
      {0x0D, 'w', 'W'}, {0x0E, 'e', 'E'},  {0x0F, 'r', 'R'}, {0x10, 'y', 'Y'}, {0x11, 't', 'T'},  {0x12, '1', '!'},
      {0x13, '2', '@'}, {0x14, '3', '#'},  {0x15, '4', '$'}, {0x16, '6', '^'}, {0x17, '5', '%'},  {0x18, '=', '+'},
      {0x19, '9', '('}, {0x1A, '7', '&'},  {0x1B, '-', '_'}, {0x1C, '8', '*'}, {0x1D, '0', ')'},  {0x1E, ']', '}'},
      {0x1F, 'o', 'O'}, {0x20, 'u', 'U'},  {0x21, '[', '{'}, {0x22, 'i', 'I'}, {0x23, 'p', 'P'},  {0x25, 'l', 'L'},
      {0x26, 'j', 'J'}, {0x27, '\'', '"'}, {0x28, 'k', 'K'}, {0x29, ';', ':'}, {0x2A, '\\', '|'}, {0x2B, ',', '<'},
      {0x2C, '/', '?'}, {0x2D, 'n', 'N'},  {0x2E, 'm', 'M'}, {0x2F, '.', '>'}, {0x31, ' ', ' '},  {0x32, '`', '~'},
  };
  LayoutMap m;
  // Unshifted characters go in first, and try_emplace keeps an entry that exists. Space is the
  // same with and without Shift, so it stays on code 0x31 without Shift; '1' and '!' both get
  // 0x12, the second with Shift. The 48 rows thus give 95 characters.
  for (const Row& r : rows) {
    m.try_emplace(static_cast<char32_t>(r.plain), LayoutKey{r.code, false, false});
  }
  for (const Row& r : rows) {
    m.try_emplace(static_cast<char32_t>(r.shifted), LayoutKey{r.code, true, false});
  }
  return m;
}

}  // namespace platform::fake

namespace platform {

rt::Result<void> post_key(std::uint16_t code, bool down) {
  auto& s = fake::keyboard();
  std::lock_guard lk(s.mu);
  // Failure is set per code and holds for press and release alike; other keys still work.
  if (s.key_errors.count(code) != 0) {
    return rt::Error("no key event");
  }
  s.calls.emplace_back(fake::KeyCall{code, down});
  return {};
}

rt::Result<void> post_scroll(ScrollDirection direction) {
  auto& s = fake::keyboard();
  std::lock_guard lk(s.mu);
  if (s.pointer_error) {
    return rt::Error("no scroll event");
  }
  s.calls.emplace_back(fake::ScrollCall{direction});
  return {};
}

rt::Result<void> move_pointer_by(std::int32_t dx, std::int32_t dy) {
  auto& s = fake::keyboard();
  std::lock_guard lk(s.mu);
  if (s.pointer_error) {
    return rt::Error("no pointer event");
  }
  s.calls.emplace_back(fake::MoveCall{dx, dy});
  return {};
}

LayoutMap layout_map() {
  auto& s = fake::keyboard();
  std::lock_guard lk(s.mu);
  ++s.layout_reads;
  return s.layout;
}

void release_key_bindings() {
  auto& s = fake::keyboard();
  std::lock_guard lk(s.mu);
  ++s.bindings_released;
}

rt::Result<ReleasedInput> release_held_input() {
  auto& s = fake::keyboard();
  std::lock_guard lk(s.mu);
  ++s.held_released;
  // The scripted answer is handed out once: a second call gets an empty ReleasedInput unless the
  // test sets another.
  return std::exchange(s.held, ReleasedInput{});
}

}  // namespace platform
