#pragma once
// How keys are named between the key tables and the platform layer: Mac
// virtual key codes (0x00-0x7F), plus a few codes past that range for keys
// this platform can send and the Mac cannot. The backend maps each code to a
// key of the current keymap.

#include <cstdint>

namespace platform::keycode {

// The four modifier keys of a chord.
inline constexpr std::uint16_t COMMAND = 0x37;  // X11: Control_L
inline constexpr std::uint16_t SHIFT = 0x38;    // Shift_L
inline constexpr std::uint16_t OPTION = 0x3A;   // Alt_L
inline constexpr std::uint16_t CONTROL = 0x3B;  // Super_L

// Codes past the Mac's table.
inline constexpr std::uint16_t LEVEL3_SHIFT = 0x100;  // chooses levels 3 and 4 of a layout (AltGr)
inline constexpr std::uint16_t PRINT_SCREEN = 0x101;
inline constexpr std::uint16_t F21 = 0x102;  // F21..F24 are F21 + 0..3

// Keys that the layout lookup can report: their place on the keyboard, not
// what they type, so the backend finds them by position.
inline constexpr bool is_position(std::uint16_t code) { return code <= 50 || code == 93 || code == 94; }

}  // namespace platform::keycode
