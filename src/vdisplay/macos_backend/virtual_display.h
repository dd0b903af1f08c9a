#pragma once
// The owned virtual display: a spare output of the display server that we
// gave a mode. Dropping it turns the output off again.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/vdisplay.h"
#include "rt/error.h"

namespace vdisplay::macos_backend::virtual_display {

struct VirtualDisplay {
  platform::VirtualOutput object;
  std::uint32_t width = 0;  // the mode last confirmed (at creation: the one asked for)
  std::uint32_t height = 0;
  std::uint64_t display_id = 0;  // never 0; equals the monitor id once it is listed
  std::uint32_t max_pixels = 0;

  VirtualDisplay(platform::VirtualOutput obj, std::uint32_t w, std::uint32_t h, std::uint32_t max_px);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Applies one mode and waits until the monitor list shows it.
  rt::Result<void> apply_with_timeout(std::uint32_t w, std::uint32_t h, std::uint32_t refresh, std::uint64_t timeout_s);
};

struct NewDisplay {
  platform::VirtualOutput object;
  std::uint64_t display_id = 0;
};

// Claims a spare output, or (from `GrownScreen` on) room on a grown screen.
// `max_pixels` is the largest side the display takes.
rt::Result<NewDisplay> new_display(std::uint32_t max_pixels,
                                   platform::VirtualKind from = platform::VirtualKind::SpareOutput);

// Applies one mode. HiDPI modes do not exist on this platform.
rt::Result<void> apply_settings(const platform::VirtualOutput& object, std::uint32_t w, std::uint32_t h,
                                std::uint32_t refresh, bool hidpi);

// Prints the display's state every time it changes, for `seconds`.
void watch(std::uint64_t display_id, std::uint64_t seconds);

// "1920x1080 px=1920x1080 @60 gui=1"
std::string mode_text(const platform::OutputMode& m);

// "12.3ms", "1.52s": the largest unit that fits.
std::string short_duration(std::chrono::nanoseconds d);

}  // namespace vdisplay::macos_backend::virtual_display

namespace vdisplay::macos_backend::probe_ffi {
// Whether the id is among the first 16 monitors listed.
bool online(std::uint64_t display_id);
}  // namespace vdisplay::macos_backend::probe_ffi
