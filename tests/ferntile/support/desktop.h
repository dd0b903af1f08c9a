#pragma once
// A desktop for the panel's key, text and window actions, as a user has one:
// Xorg with the dummy driver (two monitors: DUMMY0, and DUMMY1 showing a
// "quillmar-" mode as the virtual display does), openbox as the window
// manager with no key bindings of its own (its default grabs Print), and
// application windows of programs named as the test wants.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ferntile_proc.h"
#include "support/process.h"
#include "support/xserver.h"

namespace fttest {

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Geometry&) const = default;
};

class Desktop {
 public:
  // Starts the server and the window manager (each within 10 s); throws when
  // either cannot start.
  Desktop();
  ~Desktop();

  void start_window_manager();
  void stop_window_manager();

  // A command's output with DISPLAY set to this desktop (xprop, xwininfo).
  std::string run(const std::string& cmd, int* exit_code = nullptr) const;
  // A root or window property as xprop prints it ("" when unset).
  std::string root_property(const std::string& name) const;
  std::string window_property(const std::string& window, const std::string& name) const;
  std::string active_window() const;  // "0x..." or "0x0"
  // The window's own area (without the frame) in root coordinates.
  Geometry geometry(const std::string& window) const;
  // Keycodes the server has down now (XQueryKeymap).
  std::vector<unsigned> keys_down() const;
  // The keymap as `xmodmap -pke` prints it.
  std::string keymap() const { return run("xmodmap -pke"); }
  // Keycodes without any keysym.
  std::size_t free_keycodes() const;
  // Waits until the window manager has handled everything sent to it so far
  // (it answers a frame-extents request in turn). It reads the keymap again
  // after every change, so a long text typed through spare keycodes keeps it
  // busy for a while.
  bool window_manager_caught_up(std::chrono::milliseconds limit) const;
  // Waits until `ok` holds (up to `limit`), rechecking every 20 ms.
  static bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(5));

  const std::string& display() const { return server_.display(); }

 private:
  testsupport::XServer server_;
  TempDir dir_{"ft-desktop"};
  std::unique_ptr<testsupport::Proc> wm_;
};

// The desktop every test of a program shares (started by the first one).
Desktop& desktop();

// An application window of a program named `name` (a copy of the test window
// program under that name), active once started. Ends with the object.
class AppWindow {
 public:
  explicit AppWindow(const std::string& name, const std::vector<std::string>& args = {});
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  const std::string& id() const { return id_; }  // "0x..."
  // Output lines so far ("key down a a 0x0", "delete-window").
  std::vector<std::string> lines();
  // Waits until its lines satisfy `ok`.
  bool wait_lines(const std::function<bool(const std::vector<std::string>&)>& ok,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Makes it the active window and waits until it is.
  void activate();
  bool running() { return proc_->running(); }

 private:
  TempDir dir_{"ft-app"};
  std::unique_ptr<testsupport::Proc> proc_;
  std::string id_;
};

// A GTK window with one text entry that has the keyboard focus.
class GtkEntry {
 public:
  GtkEntry();
  // The entry's text now.
  std::string text();
  bool wait_text(const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether Return was pressed in it.
  bool activated();
  // Empties it (as select all and delete would).
  void clear();
  // Stops and goes on reading its events (SIGSTOP, SIGCONT): a client that
  // falls behind.
  void pause();
  void resume();

 private:
  testsupport::Proc proc_;
  std::size_t seen_ = 0;  // output already read past a clear
};

// The key lines of a window's output ("key down Shift_L - 0x0" ...).
std::vector<std::string> key_lines(const std::vector<std::string>& lines);

}  // namespace fttest
