#include "rt/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

namespace rt {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& p) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write " + p.string(), errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& p) {
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    if (errno == ENOENT) {
      return Error(std::string(NOT_FOUND));
    }
    return os_error("open " + p.string(), errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("read " + p.string(), errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return Error(p.string() + ": not a folder");
      }
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return os_error("mkdir " + it->string(), errno);
    }
  }
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  auto tmp = target;
  tmp += ".tmp";
  // A temporary left by an earlier failed save would make O_EXCL fail forever.
  ::unlink(tmp.c_str());
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (f.fd < 0) {
    return os_error("create " + tmp.string(), errno);
  }
  // From here every failure removes the temporary again: left behind, it would
  // take space from a full folder and hide the next attempt's real cause.
  auto discard = [&](Error e) -> Result<void> {
    if (f.fd >= 0) {
      ::close(std::exchange(f.fd, -1));
    }
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(f.fd, mode) != 0) {
    return discard(os_error("chmod " + tmp.string(), errno));
  }
  if (auto st = write_all(f.fd, bytes, tmp); !st) {
    return discard(std::move(st).error());
  }
  if (::fsync(f.fd) != 0) {
    return discard(os_error("fsync " + tmp.string(), errno));
  }
  if (::close(std::exchange(f.fd, -1)) != 0) {
    return discard(os_error("close " + tmp.string(), errno));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return discard(os_error("rename " + tmp.string(), errno));
  }
  return {};
}

Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = read_file(from);
  if (!bytes) {
    return std::move(bytes).error();
  }
  return write_file_atomic(to, *bytes, 0600);
}

}  // namespace rt
