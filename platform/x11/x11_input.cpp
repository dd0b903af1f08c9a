// Pointer injection through XTest: a motion to global root coordinates, then
// button 1. One connection, kept open: a sample must reach the server fast.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/input.h"
#include "platform/x11/input_connection.h"
#include "platform/x11/backend.h"

namespace platform::x11 {

CachedDisplay& input_connection() {
  static CachedDisplay c;
  return c;
}

rt::Result<std::pair<std::uint32_t, std::uint32_t>> root_size(Display* d) {
  Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth)) {
    return rt::Error("XGetGeometry of the root window failed");
  }
  return std::pair<std::uint32_t, std::uint32_t>{w, h};
}

namespace {

int to_pixel(double v) {
  if (std::isnan(v)) {
    return 0;
  }
  v = std::floor(v);
  return static_cast<int>(std::clamp(v, double(std::numeric_limits<std::int16_t>::min()),
                                     double(std::numeric_limits<std::int16_t>::max())));
}

rt::Result<void> send(x11::CachedDisplay& c, Display* d, MouseEventType type, int x, int y) {
  static unsigned checked = 0;  // guarded by the connection's mutex
  if (checked != c.generation()) {
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
      return rt::Error("the X server has no XTEST extension");
    }
    checked = c.generation();
  }
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  // One round trip: the motion is in the server when this returns. The server
  // keeps the pointer on its outputs, so where it stopped short (a monitor of
  // a grown screen has no output) a press would land on something else.
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  const bool there = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask) != False &&
                     rx == x && ry == y;
  if (type == MouseEventType::LeftDown && !there) {
    // The same words for every point, so a caller can tell a repeat.
    return rt::Error("the pointer cannot go where no output shows the desktop (the X server keeps it on its outputs)",
                     rt::errorf("it was sent to ({}, {}) and stopped at ({}, {})", x, y, rx, ry));
  }
  if (type == MouseEventType::LeftDown || type == MouseEventType::LeftUp) {
    XTestFakeButtonEvent(d, 1, type == MouseEventType::LeftDown ? True : False, CurrentTime);
    XSync(d, False);
  }
  return {};
}

}  // namespace

rt::Result<void> post_mouse(MouseEventType type, double x, double y) {
  auto& c = x11::input_connection();
  std::lock_guard lk(c.mutex());
  return c.with_reconnect("injecting", [&](Display* d) { return send(c, d, type, to_pixel(x), to_pixel(y)); });
}

}  // namespace platform::x11
