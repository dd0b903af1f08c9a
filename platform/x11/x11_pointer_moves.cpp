// Pointer moves from XInput 2's raw motion events on the root window: the
// server sends one for every move of a pointer device, whichever window is
// under it, and nothing while the pointer stays.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/cursor.h"
#include "platform/x11/backend.h"
#include "platform/x11/xlib.h"

namespace platform::x11 {

struct PointerMoves::Impl {
  DisplayPtr dpy;  // none: no connection or no XInput 2 (cannot tell)
  int opcode = 0;

  Impl() {
    auto d = open_display();
    if (!d) {
      return;
    }
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 0;
    if (!XQueryExtension(d->get(), "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(d->get(), &major, &minor) != Success) {
      return;
    }
    unsigned char mask[XIMaskLen(XI_RawMotion)] = {};
    XISetMask(mask, XI_RawMotion);
    XIEventMask events{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
    ErrorTrap trap(d->get());
    XISelectEvents(d->get(), DefaultRootWindow(d->get()), &events, 1);
    if (!trap.check("XISelectEvents")) {
      return;
    }
    dpy = std::move(*d);
  }

  bool take() {
    if (!dpy) {
      return true;
    }
    bool moved = false;
    // XPending reads what the socket holds without waiting for more.
    while (XPending(dpy.get()) > 0) {
      XEvent ev;
      XNextEvent(dpy.get(), &ev);
      moved = moved || (ev.xcookie.type == GenericEvent && ev.xcookie.extension == opcode);
    }
    return moved;
  }
};

PointerMoves::PointerMoves() : impl_(std::make_unique<Impl>()) {}
PointerMoves::~PointerMoves() = default;
PointerMoves::PointerMoves(PointerMoves&&) noexcept = default;
PointerMoves& PointerMoves::operator=(PointerMoves&&) noexcept = default;

int PointerMoves::fd() const { return impl_->dpy ? ConnectionNumber(impl_->dpy.get()) : -1; }

bool PointerMoves::take() { return impl_->take(); }

}  // namespace platform::x11
