// The monitor list, read from the server on every call (pointer injection
// asks for it with each sample) over one connection kept open.
#include <algorithm>
#include <vector>

#include "platform/display.h"
#include "platform/x11/cached_display.h"
#include "platform/x11/randr.h"
#include "platform/x11/backend.h"

namespace platform::x11 {

namespace {

x11::CachedDisplay& monitors_connection() {
  static x11::CachedDisplay c;
  return c;
}

// XRRGetMonitors asks the server each time: an output added or removed a
// moment ago is in the answer. Atom names are cached by Xlib, but a name
// never changes while the server lives.
rt::Result<std::vector<Monitor>> read_monitors(Display* dpy) {
  auto list = x11::get_monitors(dpy);
  if (!list) {
    return std::move(list).error();
  }
  std::vector<Monitor> out;
  for (const XRRMonitorInfo& m : list->monitors()) {
    Monitor mon;
    mon.id = m.name;
    if (char* nm = XGetAtomName(dpy, m.name)) {
      mon.name = nm;
      XFree(nm);
    }
    mon.x = m.x;
    mon.y = m.y;
    mon.width = static_cast<std::uint32_t>(std::max(0, m.width));
    mon.height = static_cast<std::uint32_t>(std::max(0, m.height));
    mon.primary = m.primary != 0;
    out.push_back(std::move(mon));
  }
  return out;
}

}  // namespace

rt::Result<std::vector<Monitor>> monitors() {
  auto& c = monitors_connection();
  std::lock_guard lk(c.mutex());
  return c.with_reconnect("reading the monitors", read_monitors);
}

}  // namespace platform::x11
