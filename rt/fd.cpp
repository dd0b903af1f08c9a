/*
 * Closes the held descriptor at most once, even when the close reports failure.
 */
#include "rt/fd.h"

#include <unistd.h>

#include <cerrno>

namespace rt {

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

Result<void> Fd::close() {
  if (::close(std::exchange(fd_, -1)) != 0) {
    return sys_error(errno);
  }
  return {};
}

}  // namespace rt
