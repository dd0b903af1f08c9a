#pragma once
// What changed on the screen, from the X server's damage reports: one damage
// object on the root window of a grabber's own connection, asked which parts
// changed whenever it reports.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

#include "platform/capture.h"
#include "platform/x11/xlib.h"

namespace platform::x11 {

struct Area {
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class DamageWatch {
 public:
  // Needs the DAMAGE and XFIXES extensions on `d`. Destroy it before `d` closes.
  static rt::Result<std::unique_ptr<DamageWatch>> create(Display* d);
  ~DamageWatch();
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  // Forgets what changed so far: called just before a picture is taken, so
  // whatever changes while it is taken is reported afterwards.
  void clear();

  // What changed in `area` since the last clear() or take_changed(), in
  // rectangles relative to `area`, and forgets it; none when the server could
  // not say (take all of it). Called just before a picture is taken, as clear().
  std::optional<std::vector<PictureRect>> take_changed(const Area& area);

  // Waits until a change touches `area`, `wake` is notified or `deadline`
  // passes. Changes elsewhere are forgotten on the way; those in `area` are
  // kept for take_changed().
  rt::Result<ScreenChange> wait(const Area& area, std::chrono::steady_clock::time_point deadline,
                                const GrabWake& wake);

 private:
  DamageWatch(Display* d, int event_base) : d_(d), event_base_(event_base) {}
  // Takes the changed parts out of the damage; whether one touches `area`.
  bool take_touches(const Area& area);

  Display* d_;
  int event_base_;
  std::vector<XRectangle> seen_;  // changes in the area the waits took out of the damage
  bool lost_ = false;             // some change was not told in rectangles
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
};

}  // namespace platform::x11
