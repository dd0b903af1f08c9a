/*
 * Opens a RandR session and gives the steps for changing the screen's layout: list the CRTCs,
 * measure what they cover, read the allowed range and set a new size. These steps take no server
 * grab themselves, so a caller that reads the layout and then changes it must hold a ServerGrab
 * across both.
 */
#include "platform/x11/screen_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace platform::x11 {

rt::Result<RandrSession> open_randr_session() {
  auto d = open_display();
  if (!d) {
    return std::move(d).error();
  }
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d->get(), &ev, &err) || !XRRQueryVersion(d->get(), &major, &minor)) {
    return rt::Error("the X server has no RandR extension");
  }
  if (major < 1 || (major == 1 && minor < 5)) {
    return rt::errorf("RandR {}.{} is too old (1.5 needed)", major, minor);
  }
  RandrSession s;
  s.root = DefaultRootWindow(d->get());
  s.dpy = std::move(*d);
  return s;
}

rt::Result<ScreenResourcesPtr> screen_resources(Display* d, Window root) {
  ErrorTrap trap(d);
  // The Current variant returns what the server already knows and does not probe the connectors
  // again, which can be slow.
  ScreenResourcesPtr res(XRRGetScreenResourcesCurrent(d, root));
  if (auto r = trap.check("XRRGetScreenResourcesCurrent"); !r) {
    return std::move(r).error();
  }
  if (!res) {
    return rt::Error("XRRGetScreenResourcesCurrent gave nothing");
  }
  return res;
}

Extent crtc_extent(Display* d, XRRScreenResources* res, RRCrtc skip) {
  Extent e;
  for (int i = 0; i < res->ncrtc; ++i) {
    if (res->crtcs[i] == skip) {
      continue;
    }
    CrtcInfoPtr ci(XRRGetCrtcInfo(d, res, res->crtcs[i]));
    // A CRTC without a mode shows nothing, so its position must not widen the box; one that cannot
    // be read is passed over too.
    if (!ci || ci->mode == None) {
      continue;
    }
    // A CRTC at x 1920, 2560 wide, gives a right edge of 4480. A negative position counts as 0, as
    // the cast to unsigned would otherwise wrap.
    e.right = std::max<std::uint32_t>(e.right, static_cast<std::uint32_t>(std::max(0, ci->x)) + ci->width);
    e.bottom = std::max<std::uint32_t>(e.bottom, static_cast<std::uint32_t>(std::max(0, ci->y)) + ci->height);
  }
  return e;
}

SizeRange size_range(Display* d, Window root) {
  SizeRange r;
  XRRGetScreenSizeRange(d, root, &r.min_w, &r.min_h, &r.max_w, &r.max_h);
  return r;
}

PixelSize pixel_size(Display* d) {
  const int scr = DefaultScreen(d);
  const int w = DisplayWidth(d, scr), h = DisplayHeight(d, scr);
  PixelSize p;
  // A zero size or zero millimetres leaves the 96 dpi default and avoids a division by zero.
  if (w > 0 && DisplayWidthMM(d, scr) > 0) {
    p.mm_w = double(DisplayWidthMM(d, scr)) / w;
  }
  if (h > 0 && DisplayHeightMM(d, scr) > 0) {
    p.mm_h = double(DisplayHeightMM(d, scr)) / h;
  }
  return p;
}

ScreenSize screen_size(Display* d, Window root) {
  Window r = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  // When the server gives no answer, Xlib's own copy serves, though it may be out of date.
  if (!XGetGeometry(d, root, &r, &x, &y, &w, &h, &border, &depth)) {
    const int scr = DefaultScreen(d);
    return {static_cast<std::uint32_t>(DisplayWidth(d, scr)), static_cast<std::uint32_t>(DisplayHeight(d, scr))};
  }
  return {w, h};
}

rt::Result<void> set_screen_size(Display* d, Window root, std::uint32_t w, std::uint32_t h) {
  if (screen_size(d, root) == ScreenSize{w, h}) {
    return {};
  }
  const PixelSize px = pixel_size(d);
  ErrorTrap trap(d);
  // At 96 dpi, 1920 pixels become 508 mm. The lower bound of 1 keeps a tiny screen from rounding
  // to 0 mm, which pixel_size() would take as no figure.
  XRRSetScreenSize(d, root, static_cast<int>(w), static_cast<int>(h), std::max(1, int(std::lround(w * px.mm_w))),
                   std::max(1, int(std::lround(h * px.mm_h))));
  return trap.check(fmt::format("XRRSetScreenSize {}x{}", w, h).c_str());
}

}  // namespace platform::x11
