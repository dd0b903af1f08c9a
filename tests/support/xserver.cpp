/*
 * Gives tests an X display, or a number that has none, and runs commands against it.
 * XServer::start() takes the number from a script's output and puts it into DISPLAY, which the
 * commands of run_command() and start_openbox() then pick up, so the xrandr helpers and openbox
 * need a live server first. UnusedDisplay instead claims a number with a lock file and keeps it
 * until it is destroyed. Failing to get a display or a window manager throws, while the xrandr
 * helpers hand back an exit code.
 */
#include "support/xserver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testsupport {

XServer XServer::start(Kind kind, std::uint32_t width, std::uint32_t height,
                       const std::vector<std::string>& xvfb_args) {
  // The one starter of the tests, the browser tests and scripts/run: it
  // writes the display number to its standard output and becomes the server.
  BedScript bed(
      kind == Kind::Xvfb ? "Xvfb" : "Xorg", "qm-xserver", "x-display",
      [&](const std::filesystem::path& dir) {
        std::vector<std::string> args = {kind == Kind::Xvfb ? "xvfb" : "xorg", dir.string(),
                                         std::to_string(width) + "x" + std::to_string(height)};
        // Extra arguments count for Xvfb alone; with the dummy Xorg they are dropped without an
        // error.
        if (kind == Kind::Xvfb) {
          args.insert(args.end(), xvfb_args.begin(), xvfb_args.end());
        }
        return args;
      },
      std::chrono::seconds(10), [](const std::string& out) { return out.find('\n') != std::string::npos; });
  // The bed was told to wait for a newline, so the first line is complete here and a number cannot
  // be cut in half.
  std::string number = bed.out().substr(0, bed.out().find('\n'));
  while (!number.empty() && number.back() == '\r') number.pop_back();
  if (number.empty()) {
    throw std::runtime_error("scripts/x-display gave no display number");
  }
  const std::string display = ":" + number;
  return XServer(std::move(bed), display, kind);
}

XServer::XServer(BedScript bed, const std::string& display, Kind kind)
    : env_({{"DISPLAY", display}}), bed_(std::move(bed)), display_(display), kind_(kind) {}

namespace {

// Whether an X server answers on the local socket of display `n`: the
// abstract one Xlib tries first, then the file.
bool socket_answers(int n) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
  for (bool abstract : {true, false}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return true;  // cannot tell: not this one
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // An abstract name begins with a zero byte, which `a{}` has already put there, so the path is
    // copied in one place later.
    const std::size_t at = abstract ? 1 : 0;
    path.copy(a.sun_path + at, sizeof a.sun_path - at - 1);
    // The exact length matters for the abstract name, where trailing zeros would be part of it.
    // For display 93 the path has 18 characters, so on Linux this is 2 + 1 + 18 = 21.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size());
    // A socket file whose server has gone refuses the connection, so a file alone does not count
    // as an answer here.
    const bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
    ::close(fd);
    if (answered) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool UnusedDisplay::hold(int n) {
  const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
  // O_EXCL makes creating the file the claim itself: of two processes trying the same number only
  // one succeeds. A lock left by a dead server also counts as taken.
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444);
  if (fd < 0) {
    return false;  // a server has it, or had it
  }
  // The lock's own format: the owner's pid in 10 characters and a newline.
  char text[16];
  // For pid 4321 this writes six spaces, the four digits and a newline, 11 bytes in all.
  const int len = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
  const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
  ::close(fd);
  struct stat st{};
  const bool socket_file = ::stat(("/tmp/.X11-unix/X" + std::to_string(n)).c_str(), &st) == 0;
  // Looked at only after the lock is held, so a server that respects locks cannot take the number
  // between check and claim. Here a leftover socket file is enough to reject the number.
  if (!written || socket_file || socket_answers(n)) {
    ::unlink(lock.c_str());
    return false;
  }
  display_ = ":" + std::to_string(n);
  // Set only on success. A failed hold() has removed its own file, so a constructor that throws,
  // and so never reaches the destructor, leaves no lock behind.
  lock_ = lock;
  return true;
}

UnusedDisplay::UnusedDisplay() {
  // Far above what servers started with -displayfd take (they count up from 0),
  // and apart for tests that run at once.
  const int first = 1000 + static_cast<int>(::getpid() % 4000);
  for (int i = 0; i < 200; ++i) {
    if (hold(first + i)) {
      return;
    }
  }
  throw std::runtime_error("no unused X display number found");
}

UnusedDisplay::UnusedDisplay(const std::string& display) {
  // ":93" gives 93; a missing colon or a bare ":" gives -1 and the throw below. Text after the
  // colon that is no number makes std::stoi throw its own exception.
  auto n = display.size() > 1 && display[0] == ':' ? std::stoi(display.substr(1)) : -1;
  if (n < 0 || !hold(n)) {
    throw std::runtime_error("X display " + display + " is in use");
  }
}

UnusedDisplay::~UnusedDisplay() { ::unlink(lock_.c_str()); }

std::string run_command(const std::string& cmd, int* exit_code) {
  std::string out;
  // The pipe carries standard output only; a command whose error text is wanted has to redirect it
  // itself.
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (exit_code) *exit_code = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // -1 stands for a command that did not exit by itself, such as one killed by a signal, as well
  // as for a pipe that could not be opened.
  if (exit_code) *exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::unique_ptr<Proc> start_openbox(const std::filesystem::path& dir) {
  const auto rc = dir / "rc.xml";
  if (std::FILE* f = std::fopen(rc.c_str(), "w")) {
    std::fputs("<openbox_config xmlns=\"http://openbox.org/3.4/rc\"><keyboard/><mouse/></openbox_config>\n", f);
    std::fclose(f);
  }
  const char* display = std::getenv("DISPLAY");
  auto wm = std::make_unique<Proc>(std::vector<std::string>{"/usr/bin/openbox", "--config-file", rc.string()},
                                   Env{{"DISPLAY", display != nullptr ? display : ""}});
  // openbox names its check window on the root once it manages the screen.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // xprop prints "# 0x" and a window id only once the property is set; before that, its message
  // does not match and the loop goes on.
  while (run_command("xprop -root _NET_SUPPORTING_WM_CHECK").find("# 0x") == std::string::npos) {
    // An openbox that has already ended stops the wait at once instead of using up the 10 s.
    if (std::chrono::steady_clock::now() > until || !wm->running()) {
      wm->collect(std::chrono::milliseconds(0));
      throw std::runtime_error("openbox did not start: " + wm->err());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return wm;
}

int enable_second_output() {
  int rc = 0;
  // Each command runs only if the one before succeeded, so `rc` is the code of the first that
  // failed, or 0.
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
  // Each row runs from the visible size through sync start and end to the total: 1280x720 gives
  // 1280 1368 1412 1560 and 720 724 729 765. `--fb` then cuts the screen to the mode, which would
  // otherwise keep its larger size.
  run_command("xrandr --newmode " + name + " 148.5 " + w + " " + std::to_string(width + 88) + " " +
                  std::to_string(width + 132) + " " + std::to_string(width + 280) + " " + h + " " +
                  std::to_string(height + 4) + " " + std::to_string(height + 9) + " " + std::to_string(height + 45) +
                  " +hsync +vsync 2>&1 && xrandr --addmode screen " + name + " && xrandr --output screen --mode " +
                  name + " --fb " + w + "x" + h,
              &rc);
  return rc;
}

}  // namespace testsupport
