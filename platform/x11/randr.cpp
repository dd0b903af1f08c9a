/*
 * Asks the server for its active monitors under an error trap, so a failed request comes back as
 * an error.
 */
#include "platform/x11/randr.h"

namespace platform::x11 {

rt::Result<MonitorList> get_monitors(Display* d) {
  MonitorList out;
  ErrorTrap trap(d);
  out.list.reset(XRRGetMonitors(d, DefaultRootWindow(d), True, &out.count));
  if (auto st = trap.check("XRRGetMonitors"); !st) {
    return std::move(st).error();
  }
  return out;
}

}  // namespace platform::x11
