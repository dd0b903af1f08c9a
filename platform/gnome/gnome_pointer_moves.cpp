// The pointer's moves on GNOME on Wayland: the position the cursor report
// reads is the one this program last injected, so there is nothing to wait
// on; the report asks it as often as it needs (a read under a lock).
#include "platform/gnome/backend.h"

namespace platform::gnome {

struct PointerMoves::Impl {};

PointerMoves::PointerMoves() : impl_(std::make_unique<Impl>()) {}
PointerMoves::~PointerMoves() = default;
PointerMoves::PointerMoves(PointerMoves&&) noexcept = default;
PointerMoves& PointerMoves::operator=(PointerMoves&&) noexcept = default;
int PointerMoves::fd() const { return -1; }
bool PointerMoves::take() { return true; }

}  // namespace platform::gnome
