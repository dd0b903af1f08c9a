// The monitor list over one connection kept open (monitor_list.h): read once,
// kept, and read again when an event this connection selected has come in.
// Seeing whether one has is a read of the socket, never a round trip.
#include <algorithm>
#include <optional>
#include <vector>

#include "platform/display.h"
#include "platform/x11/backend.h"
#include "platform/x11/cached_display.h"
#include "platform/x11/monitor_list.h"
#include "platform/x11/randr.h"

namespace platform::x11 {

namespace {

struct KeptMonitors {
  x11::CachedDisplay connection;
  // The connection (by generation) whose root window events are selected.
  unsigned watching = 0;
  std::optional<std::vector<Monitor>> list;
};

KeptMonitors& kept() {
  static KeptMonitors k;
  return k;
}

// XRRGetMonitors asks the server. Atom names are cached by Xlib, and a name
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

// Selected before the first read on a connection, so no change falls between.
void watch_changes(Display* d) {
  const Window root = DefaultRootWindow(d);
  XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  XSelectInput(d, root, StructureNotifyMask);
}

// Whether anything came in since the last look; what came is dropped, as
// only its coming matters.
bool changes_came(Display* d) {
  bool came = false;
  while (XEventsQueued(d, QueuedAfterReading) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    came = true;
  }
  return came;
}

}  // namespace

void forget_monitors() {
  auto& k = kept();
  std::lock_guard lk(k.connection.mutex());
  k.list.reset();
}

// The X server lists every monitor itself: nothing to grant.
rt::Result<void> grant_monitor_cast(const std::function<void()>&) { return {}; }

rt::Result<std::vector<Monitor>> monitors() {
  auto& k = kept();
  std::lock_guard lk(k.connection.mutex());
  return k.connection.with_reconnect("reading the monitors", [&](Display* d) -> rt::Result<std::vector<Monitor>> {
    if (k.watching != k.connection.generation()) {
      k.list.reset();
      watch_changes(d);
      k.watching = k.connection.generation();
    }
    if (changes_came(d)) {
      k.list.reset();
    }
    if (!k.list) {
      auto read = read_monitors(d);
      if (!read) {
        return std::move(read).error();
      }
      k.list = std::move(*read);
    }
    std::vector<Monitor> list = *k.list;
    if (k.connection.broken()) {
      k.list.reset();  // read from a server that went away: the retry reads anew
    }
    return list;
  });
}

}  // namespace platform::x11
