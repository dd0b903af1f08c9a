#pragma once
// The capture handle: start and stop screen capture, and the latest-value
// channels of its pictures. Clones share one capture; it lives for the run.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/jpeg.h"
#include "capture/shared.h"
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

  // A queue of at most one picture, fed with the newest JPEG; drop it to leave.
  rt::Receiver<Jpeg> subscribe(const rt::Executor& ex) const;

  const SharedRef& shared() const { return shared_; }
  const rt::Watch<Jpeg>& jpeg_channel() const { return jpeg_tx_; }

 private:
  std::shared_ptr<Inner> inner_;
  SharedRef shared_;
  rt::Watch<Jpeg> jpeg_tx_;
};

}  // namespace capture
