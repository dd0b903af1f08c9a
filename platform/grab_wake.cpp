// The wake-up of a grabber's wait: an eventfd that poll() can wait on beside
// the display connection, and a flag that says whether it is set.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/capture.h"
#include "platform/grab_wait.h"

namespace platform {

GrabWake::GrabWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GrabWake::~GrabWake() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

void GrabWake::notify() const {
  if (pending_.exchange(true)) {
    return;  // the descriptor is readable already
  }
  if (fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
}

// The descriptor is drained whatever the flag said: a notify() racing a take
// can leave it readable with the flag clear, or the flag set with it drained.
// Waiters therefore look at the flag before every poll().
bool GrabWake::take() const {
  const bool was = pending_.exchange(false);
  if (fd_ >= 0) {
    std::uint64_t n = 0;
    (void)!read(fd_, &n, sizeof n);
  }
  return was;
}

bool GrabWake::wait_for(std::chrono::nanoseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    switch (detail::wait_fd_or_wake(-1, *this, deadline)) {
      case detail::Ready::Woken:
        return true;
      case detail::Ready::TimedOut:
      case detail::Ready::Hangup:
        return false;
      case detail::Ready::Fd:
      case detail::Ready::Slice:
        break;
    }
  }
}

}  // namespace platform

namespace platform::detail {

Ready wait_fd_or_wake(int fd, const GrabWake& wake, std::chrono::steady_clock::time_point deadline,
                      std::chrono::nanoseconds slice) {
  using namespace std::chrono;
  // Without a descriptor of its own the wake is looked at every few ms.
  if (wake.fd() < 0) {
    slice = std::min<nanoseconds>(slice, milliseconds(5));
  }
  for (;;) {
    if (wake.pending()) {
      return Ready::Woken;
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      return Ready::TimedOut;
    }
    const auto left = std::min<nanoseconds>(deadline - now, slice);
    // Rounded up: a wait of 0.3 ms must not become a busy loop of 0 ms polls.
    const int ms = static_cast<int>(std::min<std::int64_t>(ceil<milliseconds>(left).count(), 60'000));
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    const int n = poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Ready::Hangup;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return Ready::Hangup;
    }
    if (fds[0].revents & POLLIN) {
      return Ready::Fd;
    }
    if (fds[1].revents & POLLIN) {
      if (wake.pending()) {
        return Ready::Woken;
      }
      (void)wake.take();  // readable with the flag clear: a notify raced a take
      continue;
    }
    if (n == 0 && left < deadline - now) {
      return Ready::Slice;
    }
  }
}

}  // namespace platform::detail
