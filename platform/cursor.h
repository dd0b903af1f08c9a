#pragma once
// The pointer's position and the picture of the cursor, for the phones'
// cursor overlay.

#include <cstdint>
#include <optional>
#include <string>

#include "rt/error.h"

namespace platform {

struct CursorPosition {
  std::int32_t x = 0;  // global desktop coordinates
  std::int32_t y = 0;
  bool operator==(const CursorPosition&) const = default;
};

// Where the pointer is, or nothing when it cannot be read.
std::optional<CursorPosition> cursor_position();

struct CursorImage {
  std::string png;  // "data:image/png;base64,..."
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
};

// The cursor's current picture (X11: XFixes), or an error when the platform
// gives none.
rt::Result<CursorImage> cursor_image();

// How many times the cursor has changed shape so far, as the display server
// reports it (X11: XFixes cursor notify); it only grows. The first call starts
// the watch, and a reconnection counts as a change.
std::uint64_t cursor_changes();

}  // namespace platform
