#include <X11/Xatom.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/x11/grown_screen.h"
#include "platform/x11/randr.h"

namespace platform::x11::grown {

namespace {

constexpr std::string_view PREFIX = "QUILLMAR-";
// The screen's size before we grew it, the refresh rate asked for (in
// thousandths of a hertz), then for each CRTC we gave a panning, its id and
// the panning it had before (12 numbers): CARDINAL[3 + 13n] on the root
// window. An older run's CARDINAL[3] reads as no pannings.
constexpr const char* SAVED_PROPERTY = "_QUILLMAR_VD_SCREEN";
constexpr long PANNING_WORDS = 13;
constexpr long MOST_PANNINGS = 64;

struct KeptPanning {
  RRCrtc crtc = None;
  XRRPanning before{};
};

struct Saved {
  ScreenSize before;
  double refresh = 0;
  std::vector<KeptPanning> pannings;
};

Atom saved_atom(Display* d) { return XInternAtom(d, SAVED_PROPERTY, False); }

std::optional<Saved> read_saved(const RandrSession& s) {
  Display* d = s.dpy.get();
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(d);
  const int st = XGetWindowProperty(d, s.root, saved_atom(d), 0, 3 + PANNING_WORDS * MOST_PANNINGS, False,
                                    XA_CARDINAL, &type, &format, &n, &after, &data);
  XPtr<unsigned char> owned(data);
  if (!trap.check("XGetWindowProperty").ok() || st != Success || type != XA_CARDINAL || format != 32 || n < 3 ||
      (n - 3) % PANNING_WORDS != 0) {
    return std::nullopt;
  }
  const auto* v = reinterpret_cast<const unsigned long*>(data);  // format 32 comes as longs
  Saved saved{{static_cast<std::uint32_t>(v[0]), static_cast<std::uint32_t>(v[1])}, double(v[2]) / 1000.0, {}};
  for (unsigned long i = 3; i + PANNING_WORDS <= n; i += PANNING_WORDS) {
    const unsigned long* w = v + i;
    XRRPanning p{};
    p.left = unsigned(w[1]);
    p.top = unsigned(w[2]);
    p.width = unsigned(w[3]);
    p.height = unsigned(w[4]);
    p.track_left = unsigned(w[5]);
    p.track_top = unsigned(w[6]);
    p.track_width = unsigned(w[7]);
    p.track_height = unsigned(w[8]);
    p.border_left = int(long(w[9]));
    p.border_top = int(long(w[10]));
    p.border_right = int(long(w[11]));
    p.border_bottom = int(long(w[12]));
    saved.pannings.push_back({static_cast<RRCrtc>(w[0]), p});
  }
  return saved;
}

void write_saved(const RandrSession& s, const Saved& saved) {
  Display* d = s.dpy.get();
  std::vector<long> v{long(saved.before.width), long(saved.before.height),
                      long(std::lround(std::clamp(saved.refresh, 0.0, 1e6) * 1000.0))};
  for (const auto& k : saved.pannings) {
    const XRRPanning& p = k.before;
    v.insert(v.end(), {long(k.crtc), long(p.left), long(p.top), long(p.width), long(p.height), long(p.track_left),
                       long(p.track_top), long(p.track_width), long(p.track_height), long(p.border_left),
                       long(p.border_top), long(p.border_right), long(p.border_bottom)});
  }
  XChangeProperty(d, s.root, saved_atom(d), XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(v.data()),
                  int(v.size()));
}

// The lit CRTCs' pannings as they are now, for those not kept already.
void keep_pannings(Display* d, XRRScreenResources* res, Saved& saved) {
  for (int i = 0; i < res->ncrtc && saved.pannings.size() < std::size_t(MOST_PANNINGS); ++i) {
    const RRCrtc c = res->crtcs[i];
    CrtcInfoPtr ci(XRRGetCrtcInfo(d, res, c));
    const bool kept = std::any_of(saved.pannings.begin(), saved.pannings.end(), [&](const auto& k) { return k.crtc == c; });
    if (!ci || ci->mode == None || kept) {
      continue;
    }
    ErrorTrap trap(d);
    XPtr<XRRPanning> now(XRRGetPanning(d, res, c));
    if (trap.check("XRRGetPanning").ok() && now) {
      saved.pannings.push_back({c, *now});
    }
  }
}

// The size a CRTC's mode shows on the screen (turned a quarter, its sides
// swap). Not the CRTC's own size: while it pans, that is the panning area,
// which Xorg grows and shrinks with the screen.
std::optional<ScreenSize> shown_mode_size(XRRScreenResources* res, const XRRCrtcInfo& ci) {
  for (int i = 0; i < res->nmode; ++i) {
    if (res->modes[i].id == ci.mode) {
      const bool turned = (ci.rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
      return turned ? ScreenSize{res->modes[i].height, res->modes[i].width}
                    : ScreenSize{res->modes[i].width, res->modes[i].height};
    }
  }
  return std::nullopt;
}

// Every lit CRTC pans over its own mode (so nothing moves on the desk) and
// tracks the whole screen: Xorg's RandR then stops keeping the pointer on
// the CRTCs, and it can enter the monitor of ours. A server without panning
// refuses; pointer_reaches() tells what came of it.
void lift_pointer_confinement(Display* d, Window root, const ScreenSize& screen) {
  auto res = screen_resources(d, root);
  if (!res) {
    return;
  }
  for (int i = 0; i < (*res)->ncrtc; ++i) {
    const RRCrtc c = (*res)->crtcs[i];
    CrtcInfoPtr ci(XRRGetCrtcInfo(d, res->get(), c));
    if (!ci || ci->mode == None) {
      continue;
    }
    const ScreenSize mode = shown_mode_size(res->get(), *ci).value_or(ScreenSize{ci->width, ci->height});
    XRRPanning p{};
    p.timestamp = CurrentTime;
    p.left = unsigned(std::max(0, ci->x));
    p.top = unsigned(std::max(0, ci->y));
    p.width = mode.width;
    p.height = mode.height;
    p.track_width = screen.width;
    p.track_height = screen.height;
    ErrorTrap trap(d);
    (void)XRRSetPanning(d, res->get(), c, &p);
    (void)trap.check("XRRSetPanning");
  }
}

// The output made primary while our monitor exists (where none was, Xorg
// would list our monitor first and windows, dialogs and file choosers would
// open on it): CARDINAL[1] on the root window, so the release and a later
// run give it back.
constexpr const char* PRIMARY_PROPERTY = "_QUILLMAR_VD_PRIMARY";

void make_panel_primary(Display* d, Window root) {
  if (XRRGetOutputPrimary(d, root) != None) {
    return;  // the user's choice stays
  }
  auto res = screen_resources(d, root);
  if (!res) {
    return;
  }
  // The lit output nearest the top left corner: where the desktop starts.
  RROutput panel = None;
  long best = 0;
  for (int i = 0; i < (*res)->ncrtc; ++i) {
    CrtcInfoPtr ci(XRRGetCrtcInfo(d, res->get(), (*res)->crtcs[i]));
    if (!ci || ci->mode == None || ci->noutput < 1) {
      continue;
    }
    const long distance = long(ci->x) + long(ci->y);
    if (panel == None || distance < best) {
      panel = ci->outputs[0];
      best = distance;
    }
  }
  if (panel == None) {
    return;
  }
  ErrorTrap trap(d);
  XRRSetOutputPrimary(d, root, panel);
  if (trap.check("XRRSetOutputPrimary").ok()) {
    const long v = long(panel);
    XChangeProperty(d, root, XInternAtom(d, PRIMARY_PROPERTY, False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&v), 1);
  }
}

// No output primary again, if the one we made so still is.
void give_primary_back(Display* d, Window root) {
  const Atom prop = XInternAtom(d, PRIMARY_PROPERTY, False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(d);
  const int st = XGetWindowProperty(d, root, prop, 0, 1, True, XA_CARDINAL, &type, &format, &n, &after, &data);
  XPtr<unsigned char> owned(data);
  if (!trap.check("XGetWindowProperty").ok() || st != Success || type != XA_CARDINAL || format != 32 || n != 1) {
    return;
  }
  const auto ours = static_cast<RROutput>(*reinterpret_cast<const unsigned long*>(data));
  if (XRRGetOutputPrimary(d, root) == ours) {
    XRRSetOutputPrimary(d, root, None);
  }
  (void)trap.check("XRRSetOutputPrimary (none)");
}

// The pannings from before ours, on the CRTCs that still exist.
void restore_pannings(Display* d, Window root, const Saved& saved) {
  auto res = screen_resources(d, root);
  if (!res) {
    return;
  }
  for (const auto& k : saved.pannings) {
    if (std::find((*res)->crtcs, (*res)->crtcs + (*res)->ncrtc, k.crtc) == (*res)->crtcs + (*res)->ncrtc) {
      continue;
    }
    XRRPanning p = k.before;
    p.timestamp = CurrentTime;
    ErrorTrap trap(d);
    (void)XRRSetPanning(d, res->get(), k.crtc, &p);
    (void)trap.check("XRRSetPanning (back)");
  }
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
  Saved saved = read_saved(s).value_or(Saved{now, 0, {}});
  saved.refresh = refresh;
  keep_pannings(d, res->get(), saved);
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
  if (auto r = set_screen_size(d, s.root, need.width, need.height); !r) {
    return r;
  }
  lift_pointer_confinement(d, s.root, need);
  make_panel_primary(d, s.root);
  return {};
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
  give_primary_back(d, s.root);
  const auto saved = read_saved(s);
  if (!saved) {
    return {};
  }
  // The pannings first: a tracking area of the grown size would hold the
  // screen at it.
  restore_pannings(d, s.root, *saved);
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
