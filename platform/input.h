#pragma once
// Pointer and pen events in global desktop coordinates (pixels, the top left
// of the whole desktop at 0,0). One left button for the whole desktop.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/error.h"

namespace platform {

enum class MouseEventType { LeftDown, LeftUp, Moved, Dragged };

// Moves the pointer to (x, y) and presses or releases the left button.
// X11: XTest (pressure is not carried: XTest devices have no such axis). A
// press where the pointer cannot go (no output shows the point) fails and
// presses nothing.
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

// Why pen strokes cannot carry pressure and tilt on this machine (X11:
// /dev/uinput cannot be opened for writing), or nothing when they can. The
// pen then goes as the mouse.
std::optional<std::string> pen_tablet_problem();

// ---- Keys, the scroll wheel and relative moves ----
// Keys are named by the codes of platform/keycodes.h. A key held down by
// post_key stays down until it is released, even when the keymap changes
// meanwhile (the release goes to the key that was pressed).

// Presses or releases one key.
rt::Result<void> post_key(std::uint16_t code, bool down);

enum class ScrollDirection { Up, Down, Left, Right };
// One click of the wheel (X11: buttons 4-7).
rt::Result<void> post_scroll(ScrollDirection direction);

// Moves the pointer by (dx, dy) pixels from where it is, with no pointer
// acceleration.
rt::Result<void> move_pointer_by(std::int32_t dx, std::int32_t dy);

// Where a character is on the current keyboard layout: a position code
// (keycode::is_position) and the modifiers it needs.
struct LayoutKey {
  std::uint16_t code = 0;
  bool shift = false;
  bool level3 = false;
  bool operator==(const LayoutKey&) const = default;
};
using LayoutMap = std::unordered_map<char32_t, LayoutKey>;

// The characters of the current layout (its current group), read now: for
// each state in the order none, Shift, level 3, Shift + level 3 and each
// position key, the first key and state giving a character wins. Only
// printable characters of the Basic Multilingual Plane are listed. Empty when
// the keymap cannot be read.
LayoutMap layout_map();
// layout_map() looked up.
std::optional<LayoutKey> layout_key_for_char(char32_t c);

// Gives back the keycodes bound to keys the keymap did not have. Called
// when the program ends, after every key is released.
void release_key_bindings();

// What release_held_input let go of: key codes of the display server (not
// Mac codes) and button numbers.
struct ReleasedInput {
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> buttons;
  bool operator==(const ReleasedInput&) const = default;
};

// Lets go of every key and button the desktop's injecting devices still hold,
// whoever pressed them: a program that pressed one and ended without letting
// go (killed, crashed) leaves it down for every program after it. On X11 these
// are the XTEST keyboard and pointer, one pair for all clients; under GNOME
// each remote-desktop session has devices of its own, which the compositor
// lets go of when the session ends with its client, so there is nothing to do.
rt::Result<ReleasedInput> release_held_input();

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
