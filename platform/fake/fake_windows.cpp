// The scripted backend has no window manager, no program in front and no
// virtual display: the window actions' logic is tested through its pure parts
// and against a real window manager.
#include <thread>

#include "platform/windows.h"

namespace platform {

std::variant<FrontWindow, WindowError> front_window() { return WindowError{WindowFault::NoWindowManager}; }

std::optional<WindowError> window_command(const FrontWindow&, WindowCommand) {
  return WindowError{WindowFault::NoWindowManager};
}

std::variant<Rect, WindowError> window_frame(const FrontWindow&) { return WindowError{WindowFault::NoGeometry}; }

std::optional<WindowError> move_window_frame(const FrontWindow&, const Rect&) {
  return WindowError{WindowFault::NoWindowManager};
}

std::optional<WindowError> toggle_showing_desktop() { return WindowError{WindowFault::NoWindowManager}; }

std::optional<Monitor> virtual_display_monitor() { return std::nullopt; }

std::optional<std::string> front_program() { return std::nullopt; }

struct ActiveWindowWatch::Impl {};
ActiveWindowWatch::ActiveWindowWatch() = default;
ActiveWindowWatch::~ActiveWindowWatch() = default;
void ActiveWindowWatch::wait(std::chrono::milliseconds limit) { std::this_thread::sleep_for(limit); }

}  // namespace platform
