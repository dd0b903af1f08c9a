// Pointer moves from XInput 2's raw motion events on the root window: the
// server sends one for every move of a pointer device, whichever window is
// under it, and nothing while the pointer stays.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <mutex>

#include "platform/cursor.h"
#include "platform/x11/backend.h"
#include "platform/x11/cached_display.h"
#include "platform/x11/xlib.h"

namespace platform::x11 {

struct PointerMoves::Impl {
  // Keeps a connection whose server went away open rather than closing it
  // (closing one Xlib left half torn down can block).
  CachedDisplay conn;
  Display* dpy = nullptr;  // none: no connection or no XInput 2 (cannot tell)
  int opcode = 0;

  Impl() {
    std::lock_guard lk(conn.mutex());
    auto d = conn.get();
    if (!d) {
      return;
    }
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    if (!XQueryExtension(*d, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(*d, &major, &minor) != Success) {
      return;
    }
    unsigned char mask[XIMaskLen(XI_RawMotion)] = {};
    XISetMask(mask, XI_RawMotion);
    XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    ErrorTrap trap(*d);
    XISelectEvents(*d, DefaultRootWindow(*d), &events, 1);
    if (!trap.check("XISelectEvents")) {
      return;
    }
    dpy = *d;
  }

  // Once the server is gone Xlib waits forever in the next call on the
  // connection, so none is made: moves can no longer be told.
  bool gone() {
    std::lock_guard lk(conn.mutex());
    return dpy == nullptr || conn.broken();
  }

  bool take() {
    if (gone()) {
      return true;
    }
    bool moved = false;
    // XPending reads what the socket holds without waiting for more.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      moved = moved || (ev.xcookie.type == GenericEvent && ev.xcookie.extension == opcode);
    }
    return moved;
  }
};

PointerMoves::PointerMoves() : impl_(std::make_unique<Impl>()) {}
PointerMoves::~PointerMoves() = default;
PointerMoves::PointerMoves(PointerMoves&&) noexcept = default;
PointerMoves& PointerMoves::operator=(PointerMoves&&) noexcept = default;

int PointerMoves::fd() const { return impl_->gone() ? -1 : ConnectionNumber(impl_->dpy); }

bool PointerMoves::take() { return impl_->take(); }

}  // namespace platform::x11
