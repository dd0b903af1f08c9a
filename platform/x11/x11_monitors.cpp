#include "platform/x11/xlib.h"
#include <X11/extensions/Xrandr.h>

#include "platform/display.h"
#include "platform/x11/xlib.h"

namespace platform {

rt::Result<std::vector<Monitor>> monitors() {
  auto d = x11::open_display();
  if (!d) {
    return std::move(d).error().context("XRRGetMonitors");
  }
  Display* dpy = d->get();
  int n = 0;
  x11::XPtr<XRRMonitorInfo> list;
  {
    x11::ErrorTrap trap(dpy);
    list.reset(XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n));
    if (auto st = trap.check("XRRGetMonitors"); !st) {
      return std::move(st).error();
    }
  }
  // XRRFreeMonitors is XFree on the array.
  std::vector<Monitor> out;
  for (int i = 0; i < n && list; ++i) {
    const XRRMonitorInfo& m = list.get()[i];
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

}  // namespace platform
