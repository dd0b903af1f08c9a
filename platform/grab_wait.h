#pragma once
// The wait under every backend's ScreenGrabber::wait_change: a descriptor of
// the backend's own (the display connection) becomes readable, the GrabWake
// is notified, or the deadline passes.

#include <chrono>

#include "platform/capture.h"

namespace platform::detail {

enum class Ready {
  Fd,        // `fd` is readable
  Woken,     // the wake is notified (not taken)
  TimedOut,  // the deadline passed
  Slice,     // one slice passed before the deadline: look at your own state, then wait again
  Hangup,    // `fd` failed or hung up
};

// `fd` -1 waits for the wake and the deadline only. `slice` caps one poll, for
// a backend that must look at something of its own now and then.
Ready wait_fd_or_wake(int fd, const GrabWake& wake, std::chrono::steady_clock::time_point deadline,
                      std::chrono::nanoseconds slice = std::chrono::hours(1));

}  // namespace platform::detail
