#pragma once
// The scripted screen: every grabbed picture is the monitor's size (from the
// fake monitor list) filled with one colour. Tests change the colour, make
// grabs fail and read how many grabs and grabbers there were.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform::fake {

struct CaptureScript {
  std::mutex mu;
  std::array<std::uint8_t, 3> rgb{0, 0, 0};  // R, G, B of every pixel
  std::string error;                          // non-empty: grab() fails with this text
  std::uint64_t grabs = 0;                    // successful grabs so far
  int live_grabbers = 0;                      // ScreenGrabber objects alive now
};

CaptureScript& capture_script();
// Black, no error, counters at 0 (live_grabbers is left alone: it counts objects).
void reset_capture();

}  // namespace platform::fake
