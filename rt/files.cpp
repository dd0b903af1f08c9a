/*
 * Reads files whole or up to a limit, creates folders, and replaces files so that a reader of the
 * target finds either the old content or the complete new one. The replacing functions pass their
 * bytes as a Content callback to write_atomic_with, and fill runs it between setting the mode and
 * flushing. The bytes go to an unnamed file where the folder allows one, otherwise to a temporary
 * beside the target; both ways end in the same rename. The read and write loops here repeat a call
 * that a signal interrupted.
 */
#include "rt/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "rt/beneath.h"
#include "rt/fd.h"

namespace rt {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    // A write may take only part of the bytes: if 4 of 10 were taken, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_capped(int fd, std::uint64_t limit, std::uint64_t size_hint) {
  // The one byte past the limit tells a file of exactly `limit` bytes from a longer one.
  // UINT64_MAX stays as it is, since adding one would wrap to 0.
  const std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
  // One byte more than the hint leaves room for the read that returns 0, so a file of the hinted
  // size ends without growing the buffer. With limit 100000 and hint 70000 the buffer starts at
  // 70001 bytes.
  const std::uint64_t first = std::max<std::uint64_t>(size_hint + 1, 65536);
  std::string out;
  out.resize(static_cast<std::size_t>(std::min(want, first)));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= want) {
        break;
      }
      // Doubling keeps the number of copies low. With limit 100000 and no hint the buffer goes
      // from 65536 to 100001, not 131072.
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, out.size() * 2)));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::string> read_file(const std::filesystem::path& p) {
  auto bytes = read_regular(p, UINT64_MAX, true);
  if (!bytes) {
    if (bytes.error().not_found()) {
      return Error("not found", errno_code(ENOENT));
    }
    return Error("read " + p.string(), std::move(bytes).error());
  }
  return bytes;
}

std::string file_too_large() { return os_text(EFBIG); }

Result<std::string> read_file(const std::filesystem::path& p, std::uint64_t limit) {
  auto text = read_regular(p, limit);
  // A longer file is refused whole, so a caller never gets a cut-off text as if it were complete.
  if (text && text->size() > limit) {
    return Error(file_too_large(), errno_code(EFBIG));
  }
  return text;
}

Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode) {
  std::vector<std::filesystem::path> missing;
  // Climbs from `dir` to the nearest existing folder. For /a/b/c with only /a present, `missing`
  // holds /a/b/c and then /a/b, so the loop below walks it backwards to make parents first.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Error(p.string() + ": not a folder");
      }
      break;
    }
    missing.push_back(p);
    // The root is its own parent, so without this the climb would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) {
        continue;  // made meanwhile by someone else: theirs, as it is
      }
      return os_error("mkdir " + it->string(), errno);
    }
    // The umask took bits away: the folder gets what was asked.
    if (::chmod(it->c_str(), mode) != 0) {
      return os_error("chmod " + it->string(), errno);
    }
  }
  return {};
}

Result<void> create_private_dirs(const std::filesystem::path& dir) { return create_dirs(dir, 0700); }

namespace {

// What goes into a file being written: all of it, or the error that stopped it.
using Content = std::function<Result<void>(int fd)>;

// Writes `content` to `f` with `mode`, then flushes it to disk.
Result<void> fill(const Fd& f, const Content& content, unsigned mode) {
  // Set on the descriptor because the mode given to open is reduced by the umask.
  if (::fchmod(f.get(), mode) != 0) {
    return sys_error(errno);
  }
  if (auto st = content(f.get()); !st) {
    return st;
  }
  // Flushing before the file gets its final name lets a late write error stop the replacement
  // while the old target is still there.
  if (::fsync(f.get()) != 0) {
    return sys_error(errno);
  }
  return {};
}

std::filesystem::path temp_beside(const std::filesystem::path& target) {
  auto tmp = target;
  tmp += ".tmp";
  return tmp;
}

// An unnamed file disappears when its last descriptor closes, so a failure in here needs no
// clean-up. The three errno values are folded into EOPNOTSUPP to give no_unnamed_files a single
// code to test.
Result<Fd> unnamed_with(const std::filesystem::path& folder, const Content& content, unsigned mode) {
  Fd f(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0777));
  if (!f) {
    // Kernels and file systems without O_TMPFILE answer one of these.
    const int err = errno == EISDIR || errno == EINVAL || errno == ENOTSUP ? EOPNOTSUPP : errno;
    return sys_error(err);
  }
  if (auto st = fill(f, content, mode & 0777); !st) {
    return std::move(st).error();
  }
  return f;
}

// The callback keeps only the view, so the bytes must outlive it; the callers here run it before
// they return.
Content bytes_of(std::string_view bytes) {
  return [bytes](int fd) { return write_all(fd, bytes); };
}

}  // namespace

Result<Fd> write_unnamed(const std::filesystem::path& folder, std::string_view bytes, unsigned mode) {
  return unnamed_with(folder, bytes_of(bytes), mode);
}

Result<void> link_unnamed(const Fd& f, const std::filesystem::path& target) {
  // linkat(AT_EMPTY_PATH) needs a capability; the descriptor's /proc entry does not.
  const std::string self = "/proc/self/fd/" + std::to_string(f.get());
  // The /proc entry is a symbolic link, and AT_SYMLINK_FOLLOW makes the new name point at the open
  // file instead of at that link.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return sys_error(errno);
  }
  return {};
}

bool no_unnamed_files(const Error& e) { return e.code == errno_code(EOPNOTSUPP); }

namespace {

Result<void> write_atomic_with(const std::filesystem::path& target, const Content& content, unsigned mode) {
  const auto tmp = temp_beside(target);
  // A temporary left by an earlier failed save would make O_EXCL fail forever.
  ::unlink(tmp.c_str());
  // A bare file name has an empty parent path, which open would refuse; "." stands for the same
  // folder.
  auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  // If the open itself fails, `content` has not run yet, so the fallback below still starts
  // copying at the first byte of a source.
  auto unnamed = unnamed_with(folder, content, mode);
  if (!unnamed && !no_unnamed_files(unnamed.error())) {
    return os_error("write " + tmp.string(), unnamed.error().code.value());
  }
  if (unnamed) {
    // The name it gets only to be renamed at once: rename(2) replaces, linkat(2) does not.
    if (auto linked = link_unnamed(*unnamed, tmp); !linked) {
      return os_error("link " + tmp.string(), linked.error().code.value());
    }
  } else {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!f) {
      return os_error("create " + tmp.string(), errno);
    }
    // From here every failure removes the temporary again: left behind, it would
    // take space from a full folder and hide the next attempt's real cause.
    if (auto st = fill(f, content, mode); !st) {
      // `st` already holds the error, so the calls that clean up may change errno.
      f.reset();
      ::unlink(tmp.c_str());
      return os_error("write " + tmp.string(), st.error().code.value());
    }
    // Closed by hand because the destructor would drop the error, and the rename must not follow a
    // failed close.
    if (auto closed = f.close(); !closed) {
      ::unlink(tmp.c_str());
      return os_error("close " + tmp.string(), closed.error().code.value());
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, since the unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return os_error("rename " + tmp.string(), err);
  }
  return {};
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  return write_atomic_with(target, bytes_of(bytes), mode);
}

Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::uint64_t limit) {
  Fd source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!source) {
    return os_error("read " + from.string(), errno);
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one that is read.
  if (::fstat(source.get(), &st) != 0) {
    return os_error("read " + from.string(), errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error("read " + from.string(), Error(S_ISDIR(st.st_mode) ? os_text(EISDIR) : "not a regular file"));
  }
  // Refuses a file already too large before the target's folder is touched; the count in the loop
  // covers growth after this check.
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return Error("read " + from.string(), Error(file_too_large(), errno_code(EFBIG)));
  }
  // Piece by piece: a copy of any size never sits in memory whole.
  const Content copy = [&](int fd) -> Result<void> {
    std::vector<char> piece(1u << 16);
    std::uint64_t copied = 0;
    for (;;) {
      ssize_t n = ::read(source.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return sys_error(errno);
      }
      if (n == 0) {
        return {};
      }
      copied += static_cast<std::uint64_t>(n);
      if (copied > limit) {
        return Error(file_too_large(), errno_code(EFBIG));  // grew while being copied
      }
      if (auto st = write_all(fd, std::string_view(piece.data(), static_cast<std::size_t>(n))); !st) {
        return st;
      }
    }
  };
  return write_atomic_with(to, copy, 0600);
}

}  // namespace rt
