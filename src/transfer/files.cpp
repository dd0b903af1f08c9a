#include "transfer/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "rt/fd.h"
#include "rt/files.h"

namespace transfer {

namespace {

rt::Result<void> write_new(const std::filesystem::path& tmp, std::string_view bytes, std::optional<mode_t> mode) {
  rt::Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? (*mode & 0777) : 0666));
  if (!f) {
    return rt::sys_error(errno);
  }
  // The umask took bits away from a kept mode: put them back.
  if (mode && ::fchmod(f.get(), *mode & 0777) != 0) {
    return rt::sys_error(errno);
  }
  if (auto st = rt::write_all(f.get(), bytes); !st) {
    return st;
  }
  if (::fsync(f.get()) != 0) {
    return rt::sys_error(errno);
  }
  return f.close();
}

}  // namespace

rt::Result<void> write_temp(const std::filesystem::path& tmp, std::string_view bytes, std::optional<mode_t> mode) {
  // unlink removes a link itself, never what it points at.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return rt::sys_error(errno);
  }
  auto st = write_new(tmp, bytes, mode);
  if (!st) {
    // Only a file this call created is removed (EEXIST means another one is there).
    if (!st.error().exists()) {
      ::unlink(tmp.c_str());
    }
  }
  return st;
}

rt::Result<void> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return rt::sys_error(errno);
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
  return rt::sys_error(err);
}

bool taken(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace transfer
