#pragma once
// An owned file descriptor: closed when it goes, moved but never copied.

#include <utility>

#include "rt/error.h"

namespace rt {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset(std::exchange(o.fd_, -1));
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (its error is not looked at) and holds `fd`.
  void reset(int fd = -1);
  // Closes now, with the close's own error: for a file just written it may be
  // the first word of a failed write-back.
  Result<void> close();

 private:
  int fd_ = -1;
};

}  // namespace rt
