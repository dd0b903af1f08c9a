#pragma once
// The monitors RandR reports, read from the server on each call.

#include <span>

#include <X11/extensions/Xrandr.h>

#include "platform/x11/xlib.h"

namespace platform::x11 {

struct MonitorList {
  XPtr<XRRMonitorInfo> list;  // XRRFreeMonitors is XFree on the array
  int count = 0;

  std::span<const XRRMonitorInfo> monitors() const {
    return list && count > 0 ? std::span<const XRRMonitorInfo>(list.get(), static_cast<std::size_t>(count))
                             : std::span<const XRRMonitorInfo>{};
  }
};

// The active monitors of the default screen (XRRGetMonitors), or the X error
// the request caused.
rt::Result<MonitorList> get_monitors(Display* d);

}  // namespace platform::x11
