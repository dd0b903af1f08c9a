#include "support/gnome_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace testsupport {

GnomeSession GnomeSession::start(std::uint32_t width, std::uint32_t height) {
  GnomeSession s;
  char tmpl[] = "/tmp/qm-gnome-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  s.dir_ = tmpl;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = {std::string(QM_SOURCE_DIR) + "/scripts/gnome-session", s.dir_.string(),
                                   std::to_string(width) + "x" + std::to_string(height)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start scripts/gnome-session");
  }
  s.pid_ = pid;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (out.find("ready\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
      break;
    }
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (out.find("ready\n") == std::string::npos) {
    std::string log;
    std::ifstream in(s.dir_ / "stderr.log");
    std::getline(in, log, '\0');
    throw std::runtime_error("the GNOME session did not start: " + log.substr(0, 2000));
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) {
      s.vars_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* old = std::getenv(name);
    s.saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  for (const auto& [k, v] : s.vars_) {
    setenv(k.c_str(), v.c_str(), 1);
  }
  unsetenv("DISPLAY");
  return s;
}

GnomeSession::GnomeSession(GnomeSession&& o) noexcept
    : pid_(o.pid_), dir_(std::move(o.dir_)), vars_(std::move(o.vars_)), saved_(std::move(o.saved_)) {
  o.pid_ = -1;
}

GnomeSession::~GnomeSession() {
  if (pid_ <= 0) {
    return;
  }
  // The whole group: the bus, PipeWire and the compositor.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  kill(-pid_, SIGTERM);
  pollfd p{pidfd, POLLIN, 0};
  if (pidfd < 0 || poll(&p, 1, 5000) != 1) {
    kill(-pid_, SIGKILL);
  }
  if (pidfd >= 0) {
    close(pidfd);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  for (const auto& [k, v] : saved_) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace testsupport
