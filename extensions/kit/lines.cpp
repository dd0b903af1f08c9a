#include "extensions/kit/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kit {

std::optional<std::string> LineReader::next() {
  for (;;) {
    if (stopped_) {
      return std::nullopt;
    }
    auto nl = buf_.find('\n', scan_);
    if (nl != std::string::npos) {
      return take(nl, nl + 1);
    }
    scan_ = buf_.size();
    if (ended_) {
      if (start_ == buf_.size()) {
        return std::nullopt;
      }
      return take(buf_.size(), buf_.size());
    }
    fill();
  }
}

std::string LineReader::take(std::size_t end, std::size_t next) {
  std::string line;
  if (start_ == 0 && next == buf_.size()) {
    // The whole buffer is this line (the usual case for a long one): hand
    // it over instead of copying it.
    line = std::move(buf_);
    line.resize(end);
    buf_ = std::string();
    start_ = scan_ = 0;
  } else {
    line.assign(buf_, start_, end - start_);
    start_ = scan_ = next;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return line;
}

void LineReader::fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  if (stop_fd_ >= 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) >= 0) {
        break;
      }
      if (errno != EINTR) {
        ended_ = true;
        return;
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      stopped_ = true;  // ends like the end of input, without a last partial line
      return;
    }
    if (fds[0].revents == 0) {
      return;
    }
  }
  ssize_t n;
  do {
    n = ::read(fd_, chunk_.data(), chunk_.size());
  } while (n < 0 && (errno == EINTR || errno == EAGAIN));
  if (n <= 0) {
    ended_ = true;
    return;
  }
  buf_.append(chunk_.data(), static_cast<std::size_t>(n));
}

}  // namespace kit
