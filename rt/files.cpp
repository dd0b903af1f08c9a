#include "rt/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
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
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_capped(int fd, std::uint64_t limit, std::uint64_t size_hint) {
  const std::uint64_t want = limit == UINT64_MAX ? limit : limit + 1;
  const std::uint64_t first = std::max<std::uint64_t>(size_hint + 1, 65536);
  std::string out;
  out.resize(static_cast<std::size_t>(std::min(want, first)));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() >= want) {
        break;
      }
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
  Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    if (errno == ENOENT) {
      return Error("not found", errno_code(ENOENT));
    }
    return os_error("open " + p.string(), errno);
  }
  auto bytes = read_capped(f.get(), UINT64_MAX);
  if (!bytes) {
    return os_error("read " + p.string(), bytes.error().code.value());
  }
  return bytes;
}

std::string file_too_large() { return os_text(EFBIG); }

Result<std::string> read_file(const std::filesystem::path& p, std::uint64_t limit) {
  auto text = read_regular(p, limit);
  if (text && text->size() > limit) {
    return Error(file_too_large(), errno_code(EFBIG));
  }
  return text;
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
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) {
    return os_error("create " + tmp.string(), errno);
  }
  // From here every failure removes the temporary again: left behind, it would
  // take space from a full folder and hide the next attempt's real cause.
  auto discard = [&](Error e) -> Result<void> {
    f.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(f.get(), mode) != 0) {
    return discard(os_error("chmod " + tmp.string(), errno));
  }
  if (auto st = write_all(f.get(), bytes); !st) {
    return discard(os_error("write " + tmp.string(), st.error().code.value()));
  }
  if (::fsync(f.get()) != 0) {
    return discard(os_error("fsync " + tmp.string(), errno));
  }
  if (auto closed = f.close(); !closed) {
    return discard(os_error("close " + tmp.string(), closed.error().code.value()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return discard(os_error("rename " + tmp.string(), errno));
  }
  return {};
}

unsigned default_file_mode() {
  unsigned mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      break;
    }
  }
  return 0666u & ~mask;
}

Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = read_file(from);
  if (!bytes) {
    return std::move(bytes).error();
  }
  return write_file_atomic(to, *bytes, 0600);
}

}  // namespace rt
