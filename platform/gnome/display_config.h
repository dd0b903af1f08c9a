#pragma once
// The compositor's monitor configuration (org.gnome.Mutter.DisplayConfig):
// every logical monitor with its place in the desktop, read now.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/vdisplay.h"
#include "platform/gnome/gio.h"
#include "rt/error.h"

namespace platform::gnome {

struct ConfiguredMonitor {
  std::string connector;  // "Meta-0", "HDMI-1"
  std::string vendor;
  std::string product;
  std::string serial;
  std::int32_t x = 0;  // in the desktop's logical pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;  // logical size: the mode divided by the scale
  std::uint32_t height = 0;
  double refresh = 0;
  bool primary = false;
  std::vector<OutputMode> modes;  // the monitor's modes, the current one first
};

rt::Result<std::vector<ConfiguredMonitor>> read_display_config();

// The parse of GetCurrentState's reply, apart for the tests.
std::vector<ConfiguredMonitor> parse_current_state(GVariant* state);

// A monitor's id in platform::monitors(): stable for its connector.
std::uint64_t connector_id(const std::string& connector);

}  // namespace platform::gnome
