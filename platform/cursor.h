#pragma once
// The pointer's position and the picture of the cursor, for the phones'
// cursor overlay.

#include <cstdint>
#include <memory>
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

// Tells when the pointer moves, so that nobody has to ask where it is while
// it stays. Each watcher has its own (X11: its own connection, opened by the
// constructor, which may block for a moment).
class PointerMoves {
 public:
  PointerMoves();
  ~PointerMoves();
  PointerMoves(PointerMoves&&) noexcept;
  PointerMoves& operator=(PointerMoves&&) noexcept;
  PointerMoves(const PointerMoves&) = delete;
  PointerMoves& operator=(const PointerMoves&) = delete;

  // Readable (poll, or an asynchronous wait) when the pointer may have moved
  // since the last take(); -1 when this backend cannot tell, or no longer can
  // (its server went away: a new watcher tells again once a server answers),
  // and callers ask the position as often as they need it.
  int fd() const;
  // Whether the pointer moved since the last call, and forgets it; never
  // blocks. Moves made by a device (a mouse, a pen, injected input) are
  // told; a program that warps the pointer is not (X11 gives no notice).
  bool take();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
