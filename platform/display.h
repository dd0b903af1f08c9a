#pragma once
// The monitor list: every monitor the display server reports, in its own order.
// A display index everywhere in the application is a position in this list.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rt/error.h"

namespace platform {

struct Monitor {
  std::uint64_t id = 0;  // stable while the monitor exists (X11: its name atom)
  std::string name;      // "DUMMY0", "HDMI-1", "screen"
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

rt::Result<std::vector<Monitor>> monitors();

// Where the desktop shows its monitors only through a screen cast the user
// grants (a Wayland compositor reached through the desktop portal, such as
// KDE Plasma's), asks for that cast: the portal's dialog, in which the user
// picks the monitor, or the grant kept from an earlier run. `asking` is
// called before the portal is asked. Blocks until the portal answers (the
// user may take up to two minutes), holding nothing monitors() waits for;
// afterwards monitors() lists the picked monitor. Returns at once where the
// cast is granted already or the desktop lists its monitors itself (X11).
rt::Result<void> grant_monitor_cast(const std::function<void()>& asking);

}  // namespace platform
