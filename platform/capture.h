#pragma once
// Screen capture: the picture of one monitor as tightly packed RGBA pixels,
// and a wait for that picture to change. A grabber belongs to one capture
// session (one thread); it keeps its own display connection and reuses its
// buffers while the monitor's size stays.
//
//   platform::ScreenGrabber grabber;
//   platform::GrabWake wake;                // notified from other threads
//   auto image = grabber.grab(monitor.id);  // monitor from platform::monitors()
//   auto change = grabber.wait_change(monitor.id, 1s, wake);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "rt/buffer.h"
#include "rt/error.h"

namespace platform {

struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // width x height pixels, R, G, B, A (255), rows without padding
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A rectangle of a picture, in its own pixels.
struct PictureRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureRect&) const = default;
};

// A picture the grabber keeps and brings up to date where the screen changed,
// shared read-only with whoever takes it: the grabber never writes a buffer
// somebody else still holds.
struct ScreenPicture {
  std::shared_ptr<const rt::Buffer> pixels;  // width x height pixels of 4 bytes, rows without padding
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool bgra = false;  // B, G, R, X (the X server's own order); false: R, G, B, A (255)
  // Where it may differ from the grabber's previous picture; none: anywhere
  // (the first picture, a new size, a backend that cannot tell).
  std::optional<std::vector<PictureRect>> changed;
};

// A whole picture, nothing known of what changed.
inline ScreenPicture whole_picture(RgbaImage image) {
  ScreenPicture p;
  p.width = image.width;
  p.height = image.height;
  p.pixels = rt::shared_buffer(std::move(image.pixels));
  return p;
}

// A few letters naming the capture back-end ("xshm"), shown in log lines
// until a grabber has chosen its way (ScreenGrabber::label).
std::string_view capture_backend_label();

// Ends a grabber's wait_change from any thread (a new viewer, a keyframe
// request, the end of the session). A notification given while nobody waits
// is kept until it is taken.
class GrabWake {
 public:
  GrabWake();
  ~GrabWake();
  GrabWake(const GrabWake&) = delete;
  GrabWake& operator=(const GrabWake&) = delete;

  // Never blocks.
  void notify() const;
  // Whether a notification is kept, without taking it.
  bool pending() const { return pending_.load(); }
  // True (and the notification gone) when one was kept.
  bool take() const;
  // Blocks until a notification is kept (true) or `limit` passes (false).
  bool wait_for(std::chrono::nanoseconds limit) const;
  // Readable while a notification is kept, for poll(); -1 when the system
  // gave no descriptor (waits then look at pending() every few milliseconds).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  mutable std::atomic<bool> pending_{false};
};

enum class ScreenChange {
  Changed,   // the picture may differ from the one the last grab() took
  TimedOut,  // the limit passed without a change
  Woken,     // the GrabWake was notified (the notification is left to take)
};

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

  // The same picture, read only where the screen changed since this grabber's
  // last grab_picture() where the backend can tell (the rest is the kept
  // picture's), in the order the backend reads it.
  rt::Result<ScreenPicture> grab_picture(std::uint64_t monitor_id);

  // Waits up to `limit` for the picture of the monitor to change after the
  // last grab(); changes outside the monitor's rectangle do not count. Before
  // the first grab, and after a failed one, the answer is Changed at once. An
  // error means the backend cannot tell (no damage reports, a lost
  // connection): the caller grabs at its own pace instead.
  rt::Result<ScreenChange> wait_change(std::uint64_t monitor_id, std::chrono::nanoseconds limit,
                                       const GrabWake& wake);

  // The way this grabber reads pictures ("xshm", "xgetimage" where the display
  // server shares no memory with us); capture_backend_label() before its first grab.
  std::string_view label() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
