#include <X11/Xatom.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "platform/x11/grown_screen.h"
#include "platform/x11/randr.h"

namespace platform::x11::grown {

namespace {

constexpr std::string_view PREFIX = "QUILLMAR-";
// The screen's size before we grew it, and the refresh rate asked for (in
// thousandths of a hertz): CARDINAL[3] on the root window.
constexpr const char* SAVED_PROPERTY = "_QUILLMAR_VD_SCREEN";

struct Saved {
  ScreenSize before;
  double refresh = 0;
};

Atom saved_atom(Display* d) { return XInternAtom(d, SAVED_PROPERTY, False); }

std::optional<Saved> read_saved(const RandrSession& s) {
  Display* d = s.dpy.get();
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(d);
  const int st = XGetWindowProperty(d, s.root, saved_atom(d), 0, 3, False, XA_CARDINAL, &type, &format, &n, &after,
                                    &data);
  XPtr<unsigned char> owned(data);
  if (!trap.check("XGetWindowProperty").ok() || st != Success || type != XA_CARDINAL || format != 32 || n != 3) {
    return std::nullopt;
  }
  const auto* v = reinterpret_cast<const unsigned long*>(data);  // format 32 comes as longs
  return Saved{{static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1])}, double(v[2]) / 1000.0};
}

void write_saved(const RandrSession& s, const Saved& saved) {
  Display* d = s.dpy.get();
  const long v[3] = {long(saved.before.width), long(saved.before.height),
                     long(std::lround(std::clamp(saved.refresh, 0.0, 1e6) * 1000.0))};
  XChangeProperty(d, s.root, saved_atom(d), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(v),
                  3);
}

bool ours(Display* d, Atom name) {
  XPtr<char> text(XGetAtomName(d, name));
  return text && std::string_view(text.get()).starts_with(PREFIX);
}

bool listed(Display* d, Window root, Atom name) {
  int count = 0;
  XPtr<XRRMonitorInfo> list(XRRGetMonitors(d, root, False, &count));
  for (int i = 0; list && i < count; ++i) {
    if (list.get()[i].name == name) {
      return true;
    }
  }
  return false;
}

}  // namespace

rt::Result<VirtualOutputLimits> limits(const RandrSession& s) {
  Display* d = s.dpy.get();
  auto res = screen_resources(d, s.root);
  if (!res) {
    return std::move(res).error();
  }
  const Extent e = crtc_extent(d, res->get());
  const SizeRange range = size_range(d, s.root);
  VirtualOutputLimits lim;
  lim.max_width = range.max_w > int(e.right) ? static_cast<std::uint32_t>(range.max_w) - e.right : 0;
  lim.max_height = static_cast<std::uint32_t>(std::max(0, range.max_h));
  return lim;
}

rt::Result<VirtualOutput> claim(const RandrSession& s) {
  auto room = limits(s);
  if (!room) {
    return std::move(room).error();
  }
  if (room->max_width == 0) {
    return rt::Error("the screen cannot grow: its outputs already fill its largest width");
  }
  Display* d = s.dpy.get();
  return VirtualOutput{static_cast<std::uint64_t>(XInternAtom(d, MONITOR_NAME, False)), MONITOR_NAME,
                       VirtualKind::GrownScreen};
}

rt::Result<void> apply(const RandrSession& s, const VirtualOutput& out, std::uint32_t width, std::uint32_t height,
                       double refresh) {
  Display* d = s.dpy.get();
  auto res = screen_resources(d, s.root);
  if (!res) {
    return std::move(res).error();
  }
  // Right of every output, at the top; the outputs themselves never move.
  const Extent outputs = crtc_extent(d, res->get());
  const SizeRange range = size_range(d, s.root);
  const std::uint32_t x = outputs.right;
  if (width == 0 || height == 0 || std::uint64_t(x) + width > std::uint64_t(std::max(0, range.max_w)) ||
      height > std::uint32_t(std::max(0, range.max_h))) {
    return rt::errorf("{}x{} right of {} px does not fit the screen's maximum {}x{}", width, height, x, range.max_w,
                      range.max_h);
  }
  const ScreenSize now = screen_size(d, s.root);
  const Saved saved{read_saved(s).value_or(Saved{now, 0}).before, refresh};
  const ScreenSize need{std::max(saved.before.width, x + width),
                        std::max({saved.before.height, outputs.bottom, height})};

  // Grown first (a monitor is kept inside the screen), then the monitor, then
  // the screen shrunk to what it needs.
  if (auto r = set_screen_size(d, s.root, std::max(need.width, now.width), std::max(need.height, now.height)); !r) {
    return r;
  }
  write_saved(s, saved);
  const PixelSize px = pixel_size(d);
  XPtr<XRRMonitorInfo> mon(XRRAllocateMonitor(d, 0));
  if (!mon) {
    return rt::Error("XRRAllocateMonitor gave nothing");
  }
  mon->name = static_cast<Atom>(out.id);
  mon->primary = False;
  mon->automatic = False;
  mon->x = static_cast<int>(x);
  mon->y = 0;
  mon->width = static_cast<int>(width);
  mon->height = static_cast<int>(height);
  mon->mwidth = std::max(1, int(std::lround(width * px.mm_w)));
  mon->mheight = std::max(1, int(std::lround(height * px.mm_h)));
  {
    // The server refuses a name that is taken: the old monitor goes first
    // (within the grab, nobody sees the gap).
    ErrorTrap trap(d);
    if (listed(d, s.root, mon->name)) {
      XRRDeleteMonitor(d, s.root, mon->name);
    }
    XRRSetMonitor(d, s.root, mon.get());
    if (auto r = trap.check(fmt::format("XRRSetMonitor {} {}x{}+{}+0", out.name, width, height, x).c_str()); !r) {
      (void)set_screen_size(d, s.root, now.width, now.height);
      return r;
    }
  }
  return set_screen_size(d, s.root, need.width, need.height);
}

rt::Result<void> remove(const RandrSession& s) {
  Display* d = s.dpy.get();
  ServerGrab grab(d);
  int count = 0;
  XPtr<XRRMonitorInfo> list;
  {
    ErrorTrap trap(d);
    list.reset(XRRGetMonitors(d, s.root, False, &count));
    if (auto r = trap.check("XRRGetMonitors"); !r) {
      return r;
    }
  }
  for (int i = 0; list && i < count; ++i) {
    if (ours(d, list.get()[i].name)) {
      ErrorTrap trap(d);
      XRRDeleteMonitor(d, s.root, list.get()[i].name);
      if (auto r = trap.check("XRRDeleteMonitor"); !r) {
        return r;
      }
    }
  }
  const auto saved = read_saved(s);
  if (!saved) {
    return {};
  }
  auto res = screen_resources(d, s.root);
  if (!res) {
    return std::move(res).error();
  }
  // The old size, unless the outputs have since come to need more.
  const Extent outputs = crtc_extent(d, res->get());
  const SizeRange range = size_range(d, s.root);
  auto r = set_screen_size(d, s.root, std::max({saved->before.width, outputs.right, std::uint32_t(range.min_w)}),
                           std::max({saved->before.height, outputs.bottom, std::uint32_t(range.min_h)}));
  XDeleteProperty(d, s.root, saved_atom(d));
  return r;
}

rt::Result<OutputState> state(const RandrSession& s, const VirtualOutput& out) {
  auto list = get_monitors(s.dpy.get());
  if (!list) {
    return std::move(list).error();
  }
  OutputState st;
  for (const XRRMonitorInfo& m : list->monitors()) {
    if (m.name == static_cast<Atom>(out.id)) {
      st.online = true;
      st.active = true;
      st.x = m.x;
      st.y = m.y;
      st.width = static_cast<std::uint32_t>(std::max(0, m.width));
      st.height = static_cast<std::uint32_t>(std::max(0, m.height));
      st.mode = OutputMode{st.width, st.height, read_saved(s).value_or(Saved{}).refresh};
    }
  }
  return st;
}

}  // namespace platform::x11::grown
