/*
 * Answers cursor questions from a scripted position, picture and change number, and counts the
 * reads of position and picture. The change number is whatever the test stored: setting a new
 * picture does not raise it.
 */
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
  // Counted even when there is no position to give, as image reads are counted when they fail.
  ++s.position_reads;
  return s.position;
}

std::uint64_t cursor_changes() {
  auto& s = fake::cursor();
  std::lock_guard lk(s.mu);
  return s.changes;
}

// The scripted pointer tells nothing: the cursor report asks its position.
struct PointerMoves::Impl {};
PointerMoves::PointerMoves() : impl_(std::make_unique<Impl>()) {}
PointerMoves::~PointerMoves() = default;
PointerMoves::PointerMoves(PointerMoves&&) noexcept = default;
PointerMoves& PointerMoves::operator=(PointerMoves&&) noexcept = default;
int PointerMoves::fd() const { return -1; }
// Always true, and there is no descriptor to wait on, so a caller cannot tell from here whether
// the pointer moved.
bool PointerMoves::take() { return true; }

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
