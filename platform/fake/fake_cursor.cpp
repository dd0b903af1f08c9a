#include "platform/fake/fake_cursor.h"

namespace platform::fake {

CursorState& cursor() {
  static CursorState s;
  return s;
}

void reset_cursor() {
  auto& s = cursor();
  std::lock_guard lk(s.mu);
  s.position.reset();
  s.image.reset();
  s.changes = 0;
  s.image_reads = 0;
  s.position_reads = 0;
}

}  // namespace platform::fake

namespace platform {

std::optional<CursorPosition> cursor_position() {
  auto& s = fake::cursor();
  std::lock_guard lk(s.mu);
  ++s.position_reads;
  return s.position;
}

std::uint64_t cursor_changes() {
  auto& s = fake::cursor();
  std::lock_guard lk(s.mu);
  return s.changes;
}

rt::Result<CursorImage> cursor_image() {
  auto& s = fake::cursor();
  std::lock_guard lk(s.mu);
  ++s.image_reads;
  if (!s.image) {
    return rt::Error("no cursor image");
  }
  return *s.image;
}

}  // namespace platform
