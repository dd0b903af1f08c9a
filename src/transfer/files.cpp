#include "transfer/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace transfer {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now; the close's own error counts for files just written.
  int close() {
    int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

rt::Error sys(int err) { return rt::Error(rt::os_text(err)); }

rt::Result<void> write_new(const std::filesystem::path& tmp, std::string_view bytes, std::optional<mode_t> mode) {
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? (*mode & 0777) : 0666)};
  if (f.fd < 0) {
    return sys(errno);
  }
  // The umask took bits away from a kept mode: put them back.
  if (mode && ::fchmod(f.fd, *mode & 0777) != 0) {
    return sys(errno);
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(f.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sys(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(f.fd) != 0) {
    return sys(errno);
  }
  if (f.close() != 0) {
    return sys(errno);
  }
  return {};
}

}  // namespace

rt::Result<void> write_temp(const std::filesystem::path& tmp, std::string_view bytes, std::optional<mode_t> mode) {
  // unlink removes a link itself, never what it points at.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return sys(errno);
  }
  auto st = write_new(tmp, bytes, mode);
  if (!st) {
    // Only a file this call created is removed (EEXIST means another one is there).
    if (st.error().message != rt::os_text(EEXIST)) {
      ::unlink(tmp.c_str());
    }
  }
  return st;
}

rt::Result<void> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return sys(errno);
  }
  ::unlink(from.c_str());
  return {};
}

rt::Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  const int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    return link_no_replace(from, to);
  }
  return sys(err);
}

bool taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

rt::Result<std::string> read_regular(const std::filesystem::path& p, std::uint64_t limit, bool follow) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd f{::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW))};
  if (f.fd < 0) {
    return sys(errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    return sys(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return sys(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return rt::Error("not a regular file");
  }
  std::string out;
  const std::uint64_t want = limit + 1;
  // The size it has now and one byte to see the end, within the ceiling; a
  // file that grows meanwhile is read on.
  out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, static_cast<std::uint64_t>(st.st_size) + 1)));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= want) {
        break;
      }
      const std::uint64_t grown = std::max<std::uint64_t>(out.size() * 2, 65536);
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, grown)));
    }
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sys(errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

bool is_missing(const rt::Error& e) { return e.message == rt::os_text(ENOENT); }

}  // namespace transfer
