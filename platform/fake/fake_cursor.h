#pragma once
// Scripted cursor: tests place the pointer and choose the picture.

#include <mutex>
#include <optional>
#include <string>

#include "platform/cursor.h"

namespace platform::fake {

struct CursorState {
  std::mutex mu;
  std::optional<CursorPosition> position;  // none: the position cannot be read
  std::optional<CursorImage> image;        // none: cursor_image() fails
  std::uint64_t changes = 0;               // what cursor_changes() answers
  int image_reads = 0;
  int position_reads = 0;
};

CursorState& cursor();
void reset_cursor();

}  // namespace platform::fake
