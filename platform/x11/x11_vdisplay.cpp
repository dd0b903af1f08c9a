// The virtual display on X11: a spare RandR output (the dummy driver's DUMMYn,
// VIRTUALn of drivers that have them) given a mode of our own and enabled
// right of the other outputs; where none is spare, the grown screen of
// x11_grown_screen.cpp. Every change runs under a server grab, so the outputs
// and the screen size are read and changed as one step.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/vdisplay.h"
#include "platform/x11/grown_screen.h"
#include "platform/x11/monitor_list.h"
#include "platform/x11/output_choice.h"
#include "platform/x11/randr.h"
#include "platform/x11/screen_layout.h"
#include "platform/x11/xlib.h"
#include "platform/x11/backend.h"

namespace platform::x11 {

namespace {

using x11::ErrorTrap;
using x11::Extent;
using x11::ServerGrab;
using x11::SizeRange;
using Session = x11::RandrSession;

using x11::CrtcInfoPtr;
using x11::OutputInfoPtr;
using ResourcesPtr = x11::ScreenResourcesPtr;

// Modes we make are named with this prefix, so a release (or a later run after
// a crash) finds them again.
constexpr std::string_view MODE_PREFIX = "quillmar-";

bool ours(const XRRModeInfo& m) { return std::string_view(m.name, m.nameLength).starts_with(MODE_PREFIX); }

// One reading of the screen's outputs and CRTCs.
struct Layout {
  ResourcesPtr res;
  RROutput output = 0;
  OutputInfoPtr info;
};

rt::Result<ResourcesPtr> resources(const Session& s) { return x11::screen_resources(s.dpy.get(), s.root); }

OutputInfoPtr output_info(const Session& s, XRRScreenResources* res, RROutput o) {
  return OutputInfoPtr(XRRGetOutputInfo(s.dpy.get(), res, o));
}

CrtcInfoPtr crtc_info(const Session& s, XRRScreenResources* res, RRCrtc c) {
  return CrtcInfoPtr(XRRGetCrtcInfo(s.dpy.get(), res, c));
}

rt::Result<Layout> find_output(const Session& s, const std::string& name) {
  auto res = resources(s);
  if (!res) {
    return std::move(res).error();
  }
  Layout l;
  l.res = std::move(*res);
  for (int i = 0; i < l.res->noutput; ++i) {
    auto info = output_info(s, l.res.get(), l.res->outputs[i]);
    if (info && std::string_view(info->name, info->nameLen) == name) {
      l.output = l.res->outputs[i];
      l.info = std::move(info);
      return l;
    }
  }
  return rt::errorf("the output {} is gone", name);
}

// A session on the server and the output found in its current layout.
struct OpenOutput {
  Session s;
  Layout l;
};

rt::Result<OpenOutput> open_output(const std::string& name) {
  auto s = x11::open_randr_session();
  if (!s) {
    return std::move(s).error();
  }
  auto l = find_output(*s, name);
  if (!l) {
    return std::move(l).error();
  }
  return OpenOutput{std::move(*s), std::move(*l)};
}

const XRRModeInfo* mode_by_id(const XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i) {
    if (res->modes[i].id == id) {
      return &res->modes[i];
    }
  }
  return nullptr;
}

OutputMode output_mode(const XRRModeInfo& m) {
  return {m.width, m.height, m.hTotal && m.vTotal ? double(m.dotClock) / (double(m.hTotal) * m.vTotal) : 0};
}

bool crtc_free(const Session& s, XRRScreenResources* res, RRCrtc c) {
  auto ci = crtc_info(s, res, c);
  return ci && ci->mode == None && ci->noutput == 0;
}

// What the choice of outputs needs to know of one (output_choice.h).
SeenOutput seen_output(const Session& s, XRRScreenResources* res, const XRROutputInfo& info) {
  SeenOutput o;
  o.name.assign(info.name, info.nameLen);
  o.connected = info.connection == RR_Connected;
  o.off = info.crtc == None;
  if (!o.off) {
    auto ci = crtc_info(s, res, info.crtc);
    const XRRModeInfo* m = ci ? mode_by_id(res, ci->mode) : nullptr;
    o.shows_ours = ci && ci->noutput == 1 && m != nullptr && ours(*m);
  }
  for (int i = 0; o.off && !o.free_crtc && i < info.ncrtc; ++i) {
    o.free_crtc = crtc_free(s, res, info.crtcs[i]);
  }
  return o;
}

Extent extent_without(const Session& s, XRRScreenResources* res, RRCrtc skip) {
  return x11::crtc_extent(s.dpy.get(), res, skip);
}

SizeRange size_range(const Session& s) { return x11::size_range(s.dpy.get(), s.root); }

rt::Result<void> set_screen_size(const Session& s, std::uint32_t w, std::uint32_t h) {
  return x11::set_screen_size(s.dpy.get(), s.root, w, h);
}

// The screen shrunk (or grown) to the active CRTCs.
rt::Result<void> fit_screen(const Session& s) {
  auto res = resources(s);
  if (!res) {
    return std::move(res).error();
  }
  auto e = extent_without(s, res->get(), None);
  auto range = size_range(s);
  return set_screen_size(s, std::max<std::uint32_t>(e.right, range.min_w),
                         std::max<std::uint32_t>(e.bottom, range.min_h));
}

void destroy_mode(const Session& s, RROutput output, RRMode mode) {
  ErrorTrap trap(s.dpy.get());
  if (output != None) {
    XRRDeleteOutputMode(s.dpy.get(), output, mode);
  }
  XRRDestroyMode(s.dpy.get(), mode);
  (void)trap.check("XRRDestroyMode");  // a mode still used elsewhere stays; nothing else to do
}

std::atomic<unsigned> g_mode_serial{0};

}  // namespace

bool vdisplay_supported() { return x11::vdisplay_claim(VirtualKind::SpareOutput).ok(); }

rt::Result<VirtualOutput> vdisplay_claim(VirtualKind from) {
  auto s = x11::open_randr_session();
  if (!s) {
    return std::move(s).error();
  }
  auto res = resources(*s);
  if (!res) {
    return std::move(res).error();
  }
  if (from != VirtualKind::GrownScreen) {
    std::vector<SeenOutput> seen;
    for (int i = 0; i < (*res)->noutput; ++i) {
      if (auto info = output_info(*s, res->get(), (*res)->outputs[i])) {
        seen.push_back(seen_output(*s, res->get(), *info));
      }
    }
    const auto picks = x11::outputs_to_try(seen, from);
    if (!picks.empty()) {
      Atom id = XInternAtom(s->dpy.get(), picks.front().name.c_str(), False);
      return VirtualOutput{static_cast<std::uint64_t>(id), picks.front().name, picks.front().kind};
    }
  }
  auto grown = x11::grown::claim(*s);
  if (!grown) {
    return rt::Error("no spare or free RandR output (DUMMYn, VIRTUALn, or a connector with nothing plugged in) to use "
                     "as a virtual display, and the screen cannot grow",
                     std::move(grown).error());
  }
  return grown;
}

static rt::Result<void> remove_stale_change() {
  auto s = x11::open_randr_session();
  if (!s) {
    return std::move(s).error();
  }
  return x11::grown::remove(*s);
}

rt::Result<VirtualOutputLimits> vdisplay_limits(const VirtualOutput& out) {
  if (out.kind == VirtualKind::GrownScreen) {
    auto s = x11::open_randr_session();
    if (!s) {
      return std::move(s).error();
    }
    return x11::grown::limits(*s);
  }
  auto o = open_output(out.name);
  if (!o) {
    return std::move(o).error();
  }
  auto e = extent_without(o->s, o->l.res.get(), o->l.info->crtc);
  auto range = size_range(o->s);
  VirtualOutputLimits lim;
  lim.max_width = range.max_w > int(e.right) ? static_cast<std::uint32_t>(range.max_w) - e.right : 0;
  lim.max_height = static_cast<std::uint32_t>(std::max(0, range.max_h));
  return lim;
}

static rt::Result<void> apply_change(const VirtualOutput& out, std::uint32_t width, std::uint32_t height,
                                     double refresh) {
  auto s = x11::open_randr_session();
  if (!s) {
    return std::move(s).error();
  }
  Display* d = s->dpy.get();
  ServerGrab grab(d);
  if (out.kind == VirtualKind::GrownScreen) {
    return x11::grown::apply(*s, out, width, height, refresh);
  }
  auto l = find_output(*s, out.name);
  if (!l) {
    return std::move(l).error();
  }
  XRRScreenResources* res = l->res.get();
  RRCrtc crtc = l->info->crtc;
  for (int i = 0; crtc == None && i < l->info->ncrtc; ++i) {
    if (crtc_free(*s, res, l->info->crtcs[i])) {
      crtc = l->info->crtcs[i];
    }
  }
  if (crtc == None) {
    return rt::errorf("no free CRTC for {}", out.name);
  }
  const Extent others = extent_without(*s, res, crtc);
  const auto range = size_range(*s);
  const std::uint32_t x = others.right;
  if (width == 0 || height == 0 || std::uint64_t(x) + width > std::uint64_t(std::max(0, range.max_w)) ||
      height > std::uint32_t(std::max(0, range.max_h))) {
    return rt::errorf("{}x{} right of {} px does not fit the screen's maximum {}x{}", width, height, x, range.max_w,
                      range.max_h);
  }

  const ModeTimings t = cvt_timings(width, height, refresh);
  const std::string name =
      fmt::format("{}{}-{}x{}-{}-{}", MODE_PREFIX, out.name, width, height, getpid(), g_mode_serial.fetch_add(1));
  XRRModeInfo mi{};
  mi.width = t.width;
  mi.height = t.height;
  mi.dotClock = t.dot_clock_hz;
  mi.hSyncStart = t.hsync_start;
  mi.hSyncEnd = t.hsync_end;
  mi.hTotal = t.htotal;
  mi.vSyncStart = t.vsync_start;
  mi.vSyncEnd = t.vsync_end;
  mi.vTotal = t.vtotal;
  mi.name = const_cast<char*>(name.c_str());
  mi.nameLength = static_cast<unsigned>(name.size());
  mi.modeFlags = RR_HSyncNegative | RR_VSyncPositive;

  RRMode mode = None;
  {
    ErrorTrap trap(d);
    mode = XRRCreateMode(d, s->root, &mi);
    XRRAddOutputMode(d, l->output, mode);
    if (auto r = trap.check("XRRCreateMode"); !r) {
      if (mode != None) {
        destroy_mode(*s, l->output, mode);
      }
      return r;
    }
  }

  const x11::ScreenSize now = x11::screen_size(d, s->root);
  const std::uint32_t need_w = std::max<std::uint32_t>({others.right, x + width, std::uint32_t(range.min_w)});
  const std::uint32_t need_h = std::max<std::uint32_t>({others.bottom, height, std::uint32_t(range.min_h)});
  const auto grow_w = std::max<std::uint32_t>(need_w, now.width);
  const auto grow_h = std::max<std::uint32_t>(need_h, now.height);
  auto undo = [&](rt::Error e) -> rt::Result<void> {
    destroy_mode(*s, l->output, mode);
    (void)fit_screen(*s);
    return e;
  };
  if (auto r = set_screen_size(*s, grow_w, grow_h); !r) {
    return undo(std::move(r).error());
  }
  {
    ErrorTrap trap(d);
    RROutput o = l->output;
    // The resources were read before the grow; the config timestamp is the same.
    int st = XRRSetCrtcConfig(d, res, crtc, CurrentTime, static_cast<int>(x), 0, mode, RR_Rotate_0, &o, 1);
    auto r = trap.check("XRRSetCrtcConfig");
    if (!r) {
      return undo(std::move(r).error());
    }
    if (st != RRSetConfigSuccess) {
      return undo(rt::errorf("XRRSetCrtcConfig refused the mode {}x{} (status {})", width, height, int(st)));
    }
  }
  // Older modes of ours on this output are replaced by the new one.
  for (int i = 0; i < l->info->nmode; ++i) {
    const XRRModeInfo* m = mode_by_id(res, l->info->modes[i]);
    if (m != nullptr && ours(*m) && m->id != mode) {
      destroy_mode(*s, l->output, m->id);
    }
  }
  if (auto r = set_screen_size(*s, need_w, need_h); !r) {
    return r;  // the display works; only the screen stayed larger
  }
  return {};
}

static rt::Result<void> release_change(const VirtualOutput& out) {
  auto s = x11::open_randr_session();
  if (!s) {
    return std::move(s).error();
  }
  if (out.kind == VirtualKind::GrownScreen) {
    return x11::grown::remove(*s);
  }
  Display* d = s->dpy.get();
  ServerGrab grab(d);
  auto l = find_output(*s, out.name);
  if (!l) {
    return {};  // nothing left to turn off
  }
  XRRScreenResources* res = l->res.get();
  if (l->info->crtc != None) {
    ErrorTrap trap(d);
    int st = XRRSetCrtcConfig(d, res, l->info->crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    if (auto r = trap.check("XRRSetCrtcConfig (off)"); !r) {
      return r;
    }
    if (st != RRSetConfigSuccess) {
      return rt::errorf("XRRSetCrtcConfig refused to turn {} off (status {})", out.name, int(st));
    }
  }
  std::vector<RRMode> done;
  for (int i = 0; i < l->info->nmode; ++i) {
    const XRRModeInfo* m = mode_by_id(res, l->info->modes[i]);
    if (m != nullptr && ours(*m)) {
      destroy_mode(*s, l->output, m->id);
      done.push_back(m->id);
    }
  }
  // Modes of ours for this output that a failed run left unattached.
  const std::string mine = fmt::format("{}{}-", MODE_PREFIX, out.name);
  for (int i = 0; i < res->nmode; ++i) {
    const XRRModeInfo& m = res->modes[i];
    if (std::string_view(m.name, m.nameLength).starts_with(mine) &&
        std::find(done.begin(), done.end(), m.id) == done.end()) {
      destroy_mode(*s, None, m.id);
    }
  }
  return fit_screen(*s);
}

rt::Result<bool> vdisplay_pointer_reaches(const VirtualOutput& out) {
  auto s = x11::open_randr_session();
  if (!s) {
    return std::move(s).error();
  }
  Display* d = s->dpy.get();
  auto list = x11::get_monitors(d);
  if (!list) {
    return std::move(list).error();
  }
  for (const XRRMonitorInfo& m : list->monitors()) {
    if (static_cast<std::uint64_t>(m.name) != out.id || m.width <= 0 || m.height <= 0) {
      continue;
    }
    Window root = 0, child = 0;
    int was_x = 0, was_y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, s->root, &root, &child, &was_x, &was_y, &wx, &wy, &mask);
    const int cx = m.x + m.width / 2;
    const int cy = m.y + m.height / 2;
    XWarpPointer(d, None, s->root, 0, 0, 0, 0, cx, cy);
    int rx = 0, ry = 0;
    XQueryPointer(d, s->root, &root, &child, &rx, &ry, &wx, &wy, &mask);
    XWarpPointer(d, None, s->root, 0, 0, 0, 0, was_x, was_y);
    XSync(d, False);
    return rx == cx && ry == cy;
  }
  return rt::errorf("{} is not among the monitors", out.name);
}

rt::Result<OutputState> vdisplay_state(const VirtualOutput& out) {
  // A diagnostic may know our monitor only by its name.
  if (out.kind == VirtualKind::GrownScreen || out.name == x11::grown::MONITOR_NAME) {
    auto s = x11::open_randr_session();
    if (!s) {
      return std::move(s).error();
    }
    return x11::grown::state(*s, out);
  }
  auto o = open_output(out.name);
  if (!o) {
    return std::move(o).error();
  }
  const Session& s = o->s;
  const Layout& l = o->l;
  OutputState st;
  if (auto mons = x11::get_monitors(s.dpy.get())) {
    for (const XRRMonitorInfo& m : mons->monitors()) {
      if (m.name == static_cast<Atom>(out.id)) {
        st.online = true;
      }
    }
  }
  if (l.info->crtc == None) {
    return st;
  }
  auto ci = crtc_info(s, l.res.get(), l.info->crtc);
  if (!ci) {
    return st;
  }
  st.active = ci->mode != None;
  st.mirror = ci->noutput > 1;
  st.x = ci->x;
  st.y = ci->y;
  st.width = ci->width;
  st.height = ci->height;
  if (const XRRModeInfo* m = mode_by_id(l.res.get(), ci->mode)) {
    st.mode = output_mode(*m);
  }
  return st;
}

rt::Result<std::vector<OutputMode>> vdisplay_modes(const VirtualOutput& out) {
  if (out.kind == VirtualKind::GrownScreen || out.name == x11::grown::MONITOR_NAME) {
    auto st = x11::vdisplay_state(out);
    if (!st) {
      return std::move(st).error();
    }
    return st->mode ? std::vector<OutputMode>{*st->mode} : std::vector<OutputMode>{};
  }
  auto o = open_output(out.name);
  if (!o) {
    return std::move(o).error();
  }
  const Layout& l = o->l;
  std::vector<OutputMode> modes;
  for (int i = 0; i < l.info->nmode; ++i) {
    if (const XRRModeInfo* m = mode_by_id(l.res.get(), l.info->modes[i])) {
      modes.push_back(output_mode(*m));
    }
  }
  return modes;
}

// Each change ends (its grab let go, the server synced) before the kept
// monitor list is forgotten, so the next read sees it.
rt::Result<void> vdisplay_remove_stale() {
  auto r = remove_stale_change();
  x11::forget_monitors();
  return r;
}

rt::Result<void> vdisplay_apply(const VirtualOutput& out, std::uint32_t width, std::uint32_t height, double refresh) {
  auto r = apply_change(out, width, height, refresh);
  x11::forget_monitors();
  return r;
}

rt::Result<void> vdisplay_release(const VirtualOutput& out) {
  auto r = release_change(out);
  x11::forget_monitors();
  return r;
}

}  // namespace platform::x11
