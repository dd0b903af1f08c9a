#pragma once
// The scripted screen: every grabbed picture is the monitor's size (from the
// fake monitor list) filled with one colour. Tests paint a new colour (a
// change that wait_change reports), make grabs and change reports fail, and
// read how many grabs and grabbers there were.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace platform::fake {

struct CaptureScript {
  std::mutex mu;
  std::array<std::uint8_t, 3> rgb{0, 0, 0};  // R, G, B of every pixel
  std::uint64_t paints = 0;                   // changes of the screen so far (paint())
  std::string error;                          // non-empty: grab() fails with this text
  std::string change_error;                   // non-empty: wait_change() fails with this text
  std::uint64_t grabs = 0;                    // successful grabs so far
  int live_grabbers = 0;                      // ScreenGrabber objects alive now
};

CaptureScript& capture_script();
// Black, no error, counters at 0 (live_grabbers is left alone: it counts objects).
void reset_capture();
// The screen changes to this colour (a change even when the colour stays).
void paint(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::uint64_t grabs();

}  // namespace platform::fake
