#pragma once
// The window manager's side of the desktop (X11: EWMH): the active window and
// what can be done to it, the desktop shown or hidden, which program is in
// front, and the monitor that shows our virtual display.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/display.h"

namespace platform {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

enum class WindowFault {
  NoWindowManager,  // no window manager that speaks EWMH runs
  NoActiveWindow,   // it names no active window
  NotOffered,       // it does not offer that action for this window
  NoGeometry,       // the window's place cannot be read
  XError,           // a request failed; `code` is the X error code
};

struct WindowError {
  WindowFault fault = WindowFault::XError;
  int code = 0;
  bool operator==(const WindowError&) const = default;
};

// The active window, as the window manager names it.
struct FrontWindow {
  std::uint64_t id = 0;
};

std::variant<FrontWindow, WindowError> front_window();

enum class WindowCommand { Close, Minimize, ToggleMaximize };

// Asks the window manager to close, iconify or (un)maximize the window.
// Close and maximize fail with NotOffered when the window's allowed actions
// are listed without them; minimize is always asked for.
std::optional<WindowError> window_command(const FrontWindow& w, WindowCommand command);

// The window with its frame (the manager's decorations), in root coordinates.
std::variant<Rect, WindowError> window_frame(const FrontWindow& w);

// Moves and sizes the window so that its frame covers `frame`.
std::optional<WindowError> move_window_frame(const FrontWindow& w, const Rect& frame);

// Shows the desktop, or the windows again when it is shown.
std::optional<WindowError> toggle_showing_desktop();

// The monitor that shows the virtual display (X11: its CRTC shows a mode of
// ours, named "quillmar-...", or it is the grown screen's monitor of ours);
// nothing when none does or the server cannot be read.
std::optional<Monitor> virtual_display_monitor();

// The file name of the executable of the program whose window is active
// ("firefox-esr", "My App"), when it runs on this machine and can be found.
std::optional<std::string> front_program();

// Waits for the active window to change, on a connection of its own.
class ActiveWindowWatch {
 public:
  ActiveWindowWatch();
  ~ActiveWindowWatch();
  ActiveWindowWatch(const ActiveWindowWatch&) = delete;
  ActiveWindowWatch& operator=(const ActiveWindowWatch&) = delete;

  // Returns when the active window changed or `limit` passed (also at once
  // after a lost connection, which the next call opens again).
  void wait(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
