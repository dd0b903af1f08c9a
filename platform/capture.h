#pragma once
// Screen capture: the picture of one monitor as tightly packed RGBA pixels.
// A grabber belongs to one capture session (one thread); it keeps its own
// display connection and reuses its buffers while the monitor's size stays.
//
//   platform::ScreenGrabber grabber;
//   auto image = grabber.grab(monitor.id);  // monitor from platform::monitors()

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace platform {

struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // width x height pixels, R, G, B, A (255), rows without padding
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A few letters naming the capture back-end ("xshm"), shown in log lines.
std::string_view capture_backend_label();

class ScreenGrabber {
 public:
  ScreenGrabber();
  ~ScreenGrabber();
  ScreenGrabber(ScreenGrabber&&) noexcept;
  ScreenGrabber& operator=(ScreenGrabber&&) noexcept;
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // The current picture of the monitor whose `Monitor::id` is `monitor_id`,
  // at the monitor's current position and size. The connection is opened on
  // first use; after a failure the next call starts over with a new one.
  rt::Result<RgbaImage> grab(std::uint64_t monitor_id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
