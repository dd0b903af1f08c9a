#include "rt/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "rt/files.h"

namespace rt {

namespace {

// The system's text with its code; a missing file says "not found" as read_file does.
Error sys(int err) {
  if (err == ENOENT) {
    return Error("not found", errno_code(ENOENT));
  }
  return sys_error(err);
}

// The parts that name something: "" and "." dropped; ".." refused (EXDEV).
Result<std::vector<std::string_view>> parts_of(std::string_view rel) {
  std::vector<std::string_view> parts;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const auto part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == ".." || part.find('\0') != std::string_view::npos) {
      return sys_error(EXDEV);
    }
    parts.push_back(part);
  }
  return parts;
}

// ENOTDIR from an O_DIRECTORY | O_NOFOLLOW open means a link as often as a
// file: say which.
int refined(int dir, const std::string& name, int err) {
  struct stat st {};
  if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

Result<Fd> open_part(int dir, std::string_view part, int flags, mode_t mode) {
  const std::string name(part);
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return sys(refined(dir, name, errno));
  }
  return Fd(fd);
}

}  // namespace

Result<Fd> open_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return sys(errno);
  }
  return Fd(fd);
}

Result<Fd> open_beneath_walk(const Fd& root, std::string_view rel, int flags, mode_t mode) {
  auto parts = parts_of(rel);
  if (!parts) {
    return std::move(parts).error();
  }
  if (parts->empty()) {
    return open_part(root.get(), ".", flags, mode);
  }
  Fd here;
  int dir = root.get();
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    auto next = open_part(dir, (*parts)[i], O_PATH | O_DIRECTORY, 0);
    if (!next) {
      return next;
    }
    here = std::move(*next);
    dir = here.get();
  }
  return open_part(dir, parts->back(), flags, mode);
}

Result<Fd> open_beneath(const Fd& root, std::string_view rel, int flags, mode_t mode) {
  auto parts = parts_of(rel);
  if (!parts) {
    return std::move(parts).error();
  }
  std::string path;
  for (auto p : *parts) {
    path += path.empty() ? "" : "/";
    path += p;
  }
  if (path.empty()) {
    path = ".";
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      return Fd(static_cast<int>(fd));
    }
    const int err = errno;
    if (err == EINTR) {
      continue;
    }
    // No openat2 (an old kernel, a seccomp filter), or a rename nearby made it
    // give up: the walk says the same with openat alone.
    if (err == ENOSYS || err == EPERM || err == EAGAIN || err == E2BIG) {
      return open_beneath_walk(root, rel, flags, mode);
    }
    return sys(err);
  }
}

Result<Fd> make_folders_beneath(const Fd& root, std::string_view rel, mode_t mode) {
  auto parts = parts_of(rel);
  if (!parts) {
    return std::move(parts).error();
  }
  auto here = open_part(root.get(), ".", O_PATH | O_DIRECTORY, 0);
  for (auto part : *parts) {
    if (!here) {
      return here;
    }
    const std::string name(part);
    // mkdirat never follows a link in its last part: a link there is EEXIST,
    // and the open that follows refuses it.
    if (::mkdirat(here->get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return sys(errno);
    }
    here = open_part(here->get(), part, O_PATH | O_DIRECTORY, 0);
  }
  return here;
}

Result<std::string> read_regular(const Fd& file, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return sys(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return sys(EISDIR);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error("not a regular file");
  }
  // The size it has now and one byte to see the end, within the ceiling.
  return read_capped(file.get(), limit, static_cast<std::uint64_t>(st.st_size));
}

Result<std::string> read_regular(const std::filesystem::path& p, std::uint64_t limit, bool follow) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    return sys(errno);
  }
  return read_regular(Fd(fd), limit);
}

Result<std::string> read_regular_beneath(const Fd& root, std::string_view rel, std::uint64_t limit) {
  auto f = open_beneath(root, rel, O_RDONLY | O_NONBLOCK);
  if (!f) {
    return std::move(f).error();
  }
  return read_regular(*f, limit);
}

bool is_missing(const Error& e) { return e.not_found(); }

}  // namespace rt
