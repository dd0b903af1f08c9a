// Damage reports: the server sends one notification when the damage of the
// root window goes from empty to not empty (DamageReportNonEmpty), and no
// more until we take the damage out, so a busy screen costs one event and one
// round trip per wait, never a stream of rectangles.
#include "platform/x11/x11_damage.h"

#include <algorithm>

#include "platform/grab_wait.h"

namespace platform::x11 {

namespace {

// Rectangles kept between grabs at most.
constexpr std::size_t MOST_SEEN = 256;

bool overlaps(const XRectangle& r, const Area& a) {
  const long rx1 = r.x;
  const long ry1 = r.y;
  const long rx2 = rx1 + r.width;
  const long ry2 = ry1 + r.height;
  const long ax1 = a.x;
  const long ay1 = a.y;
  const long ax2 = ax1 + static_cast<long>(a.width);
  const long ay2 = ay1 + static_cast<long>(a.height);
  return rx1 < ax2 && ax1 < rx2 && ry1 < ay2 && ay1 < ry2;
}

}  // namespace

rt::Result<std::unique_ptr<DamageWatch>> DamageWatch::create(Display* d) {
  int event_base = 0;
  int error_base = 0;
  if (XDamageQueryExtension(d, &event_base, &error_base) == False) {
    return rt::Error("the X server has no DAMAGE extension");
  }
  int major = 1;
  int minor = 1;
  if (XDamageQueryVersion(d, &major, &minor) == 0) {
    return rt::Error("XDamageQueryVersion failed");
  }
  int fixes_event = 0;
  int fixes_error = 0;
  int fixes_major = 2;
  int fixes_minor = 0;
  if (XFixesQueryExtension(d, &fixes_event, &fixes_error) == False ||
      XFixesQueryVersion(d, &fixes_major, &fixes_minor) == 0) {
    return rt::Error("the X server has no XFIXES extension");
  }
  std::unique_ptr<DamageWatch> w(new DamageWatch(d, event_base));
  ErrorTrap trap(d);
  w->parts_ = XFixesCreateRegion(d, nullptr, 0);
  w->damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
  if (auto st = trap.check("XDamageCreate"); !st) {
    w->damage_ = 0;
    return std::move(st).error();
  }
  return w;
}

DamageWatch::~DamageWatch() {
  if (damage_ != 0) {
    XDamageDestroy(d_, damage_);
  }
  if (parts_ != 0) {
    XFixesDestroyRegion(d_, parts_);
  }
  XFlush(d_);
}

void DamageWatch::clear() {
  XDamageSubtract(d_, damage_, None, None);
  seen_.clear();
  lost_ = false;
}

bool DamageWatch::take_touches(const Area& area) {
  XDamageSubtract(d_, damage_, None, parts_);
  int n = 0;
  XPtr<XRectangle> rects(XFixesFetchRegion(d_, parts_, &n));
  if (!rects) {
    lost_ = true;
    return true;  // no answer: better one picture too many than one missed
  }
  bool touched = false;
  for (int i = 0; i < n; ++i) {
    if (overlaps(rects.get()[i], area)) {
      touched = true;
      seen_.push_back(rects.get()[i]);
    }
  }
  if (seen_.size() > MOST_SEEN) {
    lost_ = true;  // the whole area is read: cheaper than so many rectangles
    seen_.clear();
  }
  return touched;
}

std::optional<std::vector<PictureRect>> DamageWatch::take_changed(const Area& area) {
  (void)take_touches(area);
  std::optional<std::vector<PictureRect>> out;
  if (!lost_) {
    out.emplace();
    const long ax2 = area.x + static_cast<long>(area.width);
    const long ay2 = area.y + static_cast<long>(area.height);
    for (const XRectangle& r : seen_) {
      const long x1 = std::max<long>(r.x, area.x);
      const long y1 = std::max<long>(r.y, area.y);
      const long x2 = std::min<long>(r.x + static_cast<long>(r.width), ax2);
      const long y2 = std::min<long>(r.y + static_cast<long>(r.height), ay2);
      if (x1 < x2 && y1 < y2) {
        out->push_back(PictureRect{static_cast<std::uint32_t>(x1 - area.x), static_cast<std::uint32_t>(y1 - area.y),
                                   static_cast<std::uint32_t>(x2 - x1), static_cast<std::uint32_t>(y2 - y1)});
      }
    }
  }
  seen_.clear();
  lost_ = false;
  return out;
}

rt::Result<ScreenChange> DamageWatch::wait(const Area& area, std::chrono::steady_clock::time_point deadline,
                                           const GrabWake& wake) {
  for (;;) {
    bool reported = false;
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == event_base_ + XDamageNotify) {
        reported = true;
      }
    }
    if (reported && take_touches(area)) {
      return ScreenChange::Changed;
    }
    if (reported) {
      continue;  // the round trip may have brought the next report already
    }
    switch (detail::wait_fd_or_wake(ConnectionNumber(d_), wake, deadline)) {
      case detail::Ready::Woken:
        return ScreenChange::Woken;
      case detail::Ready::TimedOut:
        return ScreenChange::TimedOut;
      case detail::Ready::Hangup:
        return rt::Error("the X connection is gone");
      case detail::Ready::Fd:
      case detail::Ready::Slice:
        break;
    }
  }
}

}  // namespace platform::x11
