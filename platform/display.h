#pragma once
// The monitor list: every monitor the display server reports, in its own order.
// A display index everywhere in the application is a position in this list.

#include <cstdint>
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

}  // namespace platform
