#include "support/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

std::filesystem::path make_temp_dir() {
  char tmpl[] = "/tmp/qm-xserver-XXXXXX";
  char* d = mkdtemp(tmpl);
  if (d == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return d;
}

}  // namespace

XServer XServer::start(Kind kind, std::uint32_t width, std::uint32_t height,
                       const std::vector<std::string>& xvfb_args) {
  XServer s;
  s.kind_ = kind;
  s.dir_ = make_temp_dir();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The one starter of the tests, the browser tests and scripts/run: it
  // writes the display number to its standard output and becomes the server.
  std::vector<std::string> args = {std::string(QM_SOURCE_DIR) + "/scripts/x-display",
                                   kind == Kind::Xvfb ? "xvfb" : "xorg", s.dir_.string(),
                                   std::to_string(width) + "x" + std::to_string(height)};
  if (kind == Kind::Xvfb) {
    args.insert(args.end(), xvfb_args.begin(), xvfb_args.end());
  }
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
    throw std::runtime_error(std::string("cannot start ") + argv[0]);
  }
  s.pid_ = pid;

  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
      break;
    }
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      break;  // the server ended before it said its number
    }
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) {
    std::string log;
    std::ifstream in(s.dir_ / "stderr.log");
    std::getline(in, log, '\0');
    throw std::runtime_error(std::string(kind == Kind::Xvfb ? "Xvfb" : "Xorg") + " did not start: " + log.substr(0, 2000));
  }
  s.display_ = ":" + number;
  if (const char* old = std::getenv("DISPLAY")) {
    s.had_old_display_ = true;
    s.old_display_ = old;
  }
  setenv("DISPLAY", s.display_.c_str(), 1);
  return s;
}

XServer::XServer(XServer&& o) noexcept
    : pid_(o.pid_),
      display_(std::move(o.display_)),
      old_display_(std::move(o.old_display_)),
      had_old_display_(o.had_old_display_),
      kind_(o.kind_),
      dir_(std::move(o.dir_)) {
  o.pid_ = -1;
}

XServer::~XServer() {
  if (pid_ <= 0) {
    return;
  }
  // Its end is waited for on a pidfd (readable once it exited), 5 s at most.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  kill(pid_, SIGTERM);
  pollfd p{pidfd, POLLIN, 0};
  if (pidfd < 0 || poll(&p, 1, 5000) != 1) {
    kill(pid_, SIGKILL);
  }
  if (pidfd >= 0) {
    close(pidfd);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  if (had_old_display_) {
    setenv("DISPLAY", old_display_.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string run_command(const std::string& cmd, int* exit_code) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (exit_code) *exit_code = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (exit_code) *exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

int enable_second_output() {
  int rc = 0;
  run_command("xrandr --newmode qm1280x720 80.0 1280 1328 1360 1440 720 723 728 741 -hsync +vsync 2>&1 && "
              "xrandr --addmode DUMMY1 qm1280x720 && xrandr --output DUMMY1 --mode qm1280x720 --right-of DUMMY0",
              &rc);
  return rc;
}

int use_panel_mode(std::uint32_t width, std::uint32_t height) {
  // Xvfb ignores the timings; these only make a plausible mode line.
  const std::string name = "panel" + std::to_string(width) + "x" + std::to_string(height);
  const std::string w = std::to_string(width), h = std::to_string(height);
  int rc = 0;
  run_command("xrandr --newmode " + name + " 148.5 " + w + " " + std::to_string(width + 88) + " " +
                  std::to_string(width + 132) + " " + std::to_string(width + 280) + " " + h + " " +
                  std::to_string(height + 4) + " " + std::to_string(height + 9) + " " + std::to_string(height + 45) +
                  " +hsync +vsync 2>&1 && xrandr --addmode screen " + name + " && xrandr --output screen --mode " +
                  name + " --fb " + w + "x" + h,
              &rc);
  return rc;
}

}  // namespace testsupport
