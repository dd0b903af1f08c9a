#include "support/xserver.h"

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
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
        if (kind == Kind::Xvfb) {
          args.insert(args.end(), xvfb_args.begin(), xvfb_args.end());
        }
        return args;
      },
      std::chrono::seconds(10), [](const std::string& out) { return out.find('\n') != std::string::npos; });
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
