#include "support/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

constexpr const char* DUMMY_CONF = R"(Section "ServerFlags"
  Option "AutoAddDevices" "off"
  Option "AutoEnableDevices" "off"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 262144
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 5120 2880
  EndSubSection
EndSection
)";

std::filesystem::path make_temp_dir() {
  char tmpl[] = "/tmp/qm-xserver-XXXXXX";
  char* d = mkdtemp(tmpl);
  if (d == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return d;
}

}  // namespace

XServer XServer::start(Kind kind, std::uint32_t width, std::uint32_t height) {
  XServer s;
  s.kind_ = kind;
  s.dir_ = make_temp_dir();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args;
  if (kind == Kind::Xvfb) {
    args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
            "-noreset", "-nolisten", "tcp", "+extension", "RANDR"};
  } else {
    auto conf = s.dir_ / "xorg.conf";
    std::ofstream(conf) << DUMMY_CONF;
    args = {"Xorg", "-displayfd", fd_text, "-noreset", "-nolisten", "tcp", "-config", conf.string(), "-logfile",
            (s.dir_ / "xorg.log").string(), "-configdir", s.dir_.string()};
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The write end must survive exec under its own number; dup2 onto itself clears CLOEXEC.
  posix_spawn_file_actions_adddup2(&fa, fds[1], fds[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, (s.dir_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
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
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) {
    std::string log;
    std::ifstream in(s.dir_ / "stderr.log");
    std::getline(in, log, '\0');
    throw std::runtime_error(std::string(argv[0]) + " did not start: " + log.substr(0, 2000));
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
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    usleep(100 * 1000);
  }
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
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

}  // namespace testsupport
