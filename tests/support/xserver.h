#pragma once
// A display server run by the test itself: Xvfb (one output) or Xorg with the
// dummy driver (16 RandR outputs DUMMY0..DUMMY15, a screen that grows, the test
// bed for the virtual display). The server picks a free display number
// (-displayfd); DISPLAY is set for the process while the fixture lives.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/bed_script.h"
#include "support/process.h"

namespace testsupport {

class XServer {
 public:
  enum class Kind { Xvfb, DummyXorg };

  // Starts the server and waits until it accepts clients (up to 10 s).
  // Throws std::runtime_error when it cannot start: tests fail, never skip.
  // `xvfb_args` go to Xvfb as they are ("-extension", "MIT-SHM").
  static XServer start(Kind kind, std::uint32_t width = 1920, std::uint32_t height = 1080,
                       const std::vector<std::string>& xvfb_args = {});

  XServer(XServer&& o) noexcept = default;
  XServer& operator=(XServer&&) = delete;
  ~XServer() = default;  // the server ends (the bed first), then DISPLAY is as it was

  const std::string& display() const { return display_; }  // ":93"
  Kind kind() const { return kind_; }

 private:
  XServer(BedScript bed, const std::string& display, Kind kind);
  ScopedEnv env_;
  BedScript bed_;
  std::string display_;
  Kind kind_ = Kind::Xvfb;
};

// A display number no X server runs, for a test of a display that is not
// there. Checked (no lock file, no socket that answers) and held while the
// fixture lives: its lock file, naming this process as a running server's
// does, keeps a server that starts meanwhile off the number.
class UnusedDisplay {
 public:
  // Throws std::runtime_error when no number of those it tries is free.
  UnusedDisplay();
  // This one (":93"), whose server has ended: held so that no other server
  // takes it meanwhile. Throws when a server still has it.
  explicit UnusedDisplay(const std::string& display);
  ~UnusedDisplay();
  UnusedDisplay(const UnusedDisplay&) = delete;
  UnusedDisplay& operator=(const UnusedDisplay&) = delete;

  const std::string& display() const { return display_; }  // ":1234"

 private:
  bool hold(int n);
  std::string display_;
  std::string lock_;
};

// Runs a shell command and returns its standard output (for xrandr, xdotool).
std::string run_command(const std::string& cmd, int* exit_code = nullptr);

// On the dummy Xorg: DUMMY1 turned on at 1280x720 right of DUMMY0 with
// xrandr, as a user would do it; xrandr's exit code.
int enable_second_output();

// On Xvfb started with a large screen: its one output given a smaller mode and
// the screen cut to it, as a laptop's panel on a GPU whose framebuffer may
// grow up to the size Xvfb started with; xrandr's exit code.
int use_panel_mode(std::uint32_t width, std::uint32_t height);

// openbox as the window manager of the test's display (DISPLAY), with its
// placement rules as they ship and no key or mouse bindings of its own (its
// default grabs Print); its configuration goes into `dir`. It runs until the
// object goes. Throws when it has not taken the screen within 10 s.
std::unique_ptr<Proc> start_openbox(const std::filesystem::path& dir);

}  // namespace testsupport
