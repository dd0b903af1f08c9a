#pragma once
// The capture handle: start and stop screen capture, and the latest-value
// channels of its pictures. Clones share one capture; it lives for the run.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/jpeg.h"
#include "capture/common/shared.h"
#include "rt/asio.h"
#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/watch.h"

namespace capture {

struct Inner {
  std::mutex mu;
  bool running = false;
  std::uint64_t generation = 0;
  std::size_t display = 0;  // of the newest session
  std::optional<rt::CancelToken> cancel;
  rt::JoinHandle task;
};

// One MJPEG viewer. While one lives, JPEG pictures are encoded even when a
// session otherwise feeds only H.264. It hands out the newest picture only:
// one that takes pictures slowly skips the ones it missed and never holds a
// backlog of old ones.
class Viewer {
 public:
  Viewer(rt::WatchReceiver<Jpeg> rx, SharedRef shared);
  Viewer(Viewer&&) noexcept = default;
  Viewer& operator=(Viewer&&) = delete;
  ~Viewer();

  // Waits until there is a picture not yet taken, without taking it, so it
  // can be raced with other waits through `||`. At first that is the current
  // picture when it shows the screen as it is, else the next one (which a new
  // viewer's wake-up of the grab loop brings at once). False once the capture
  // is gone.
  asio::awaitable<bool> wait_picture();
  // The newest picture, now taken; empty while capture is stopped.
  Jpeg take();

 private:
  rt::WatchReceiver<Jpeg> rx_;
  SharedRef shared_;
  bool fresh_ = true;
};

class Capture {
 public:
  Capture();

  // Starts a session on the display at `display` (monitor list index) unless
  // one runs. `ex` is the runtime the session task runs on. fps 0 counts as 1.
  // Returns the display being captured: the running session's when one ran.
  std::size_t start(const rt::Executor& ex, std::size_t display, std::uint32_t fps);
  // Ends the running session without waiting.
  void stop();
  // stop(), then waits up to 2 s for the session to end.
  rt::Task<void> stop_and_wait();
  bool is_running() const;
  // The display the running session captures; nothing while stopped.
  std::optional<std::size_t> display() const;

  // A new MJPEG viewer; drop it to leave.
  Viewer subscribe() const;

  const SharedRef& shared() const { return shared_; }
  const rt::Watch<Jpeg>& jpeg_channel() const { return jpeg_tx_; }

 private:
  std::shared_ptr<Inner> inner_;
  SharedRef shared_;
  rt::Watch<Jpeg> jpeg_tx_;
};

}  // namespace capture
