// The front window through the window manager, and the desktop shown.

#include <fmt/format.h>

#include "actions/local.h"
#include "actions/placement.h"
#include "platform/windows.h"

namespace ferntile::actions {

namespace {

// Only the last text carries the error's code; the other faults say enough by themselves.
std::string words_of(const platform::WindowError& e) {
  switch (e.fault) {
    case platform::WindowFault::NoWindowManager:
      return "前面のアプリが分かりません";
    case platform::WindowFault::NoActiveWindow:
      return "前面のウィンドウがありません";
    case platform::WindowFault::NotOffered:
      return "このウィンドウにはそのボタンがありません";
    case platform::WindowFault::NoGeometry:
      return "ウィンドウの位置が分かりません";
    case platform::WindowFault::XError:
      break;
  }
  return fmt::format("ウィンドウを操作できませんでした（{}）", e.code);
}

// The platform calls report an error or nothing, so an empty optional means success.
rt::Result<void> outcome_of(const std::optional<platform::WindowError>& e) {
  if (!e) {
    return {};
  }
  return rt::Error(words_of(*e));
}

// Moves the window to the virtual display or to the main one. The target is settled before the
// window's frame is read, so a missing display is reported ahead of any trouble with the window.
rt::Result<void> move_to(const platform::FrontWindow& w, bool to_virtual) {
  auto listed = platform::monitors();
  // A failed listing is treated as an empty list, which leaves no main display.
  const std::vector<platform::Monitor> displays = listed ? *listed : std::vector<platform::Monitor>{};
  auto main = main_display(displays);
  // The virtual display comes from a query of its own, so finding it does not depend on the list
  // above.
  std::optional<platform::Monitor> target = to_virtual ? platform::virtual_display_monitor() : main;
  if (!target) {
    if (to_virtual) {
      return rt::Error("仮想ディスプレイが見つかりません");
    }
    return rt::Error("ウィンドウの位置が分かりません");  // no display at all
  }
  auto frame = platform::window_frame(w);
  if (auto* err = std::get_if<platform::WindowError>(&frame)) {
    return rt::Error(words_of(*err));
  }
  auto place = place_on(std::get<platform::Rect>(frame), displays, main ? *main : *target, *target);
  // place_on gives nothing when the window's centre is already on the target, which counts as
  // success.
  if (!place) {
    return {};  // there already
  }
  return outcome_of(platform::move_window_frame(w, *place));
}

}  // namespace

// The front window is looked up once, before the name is read, and the same handle serves the
// whole operation. With no such window, even an unknown name gets the window's error text.
rt::Result<void> window_action(std::string_view name) {
  auto front = platform::front_window();
  if (auto* err = std::get_if<platform::WindowError>(&front)) {
    return rt::Error(words_of(*err));
  }
  // Refers into `front`, which has to stay alive until the command has been sent.
  const auto& w = std::get<platform::FrontWindow>(front);
  if (name == "close") {
    return outcome_of(platform::window_command(w, platform::WindowCommand::Close));
  }
  if (name == "maximize") {
    return outcome_of(platform::window_command(w, platform::WindowCommand::ToggleMaximize));
  }
  if (name == "minimize") {
    return outcome_of(platform::window_command(w, platform::WindowCommand::Minimize));
  }
  if (name == "toVd") {
    return move_to(w, true);
  }
  if (name == "toMain") {
    return move_to(w, false);
  }
  return rt::Error(fmt::format("知らない操作です: {}", name));
}

rt::Result<void> show_desktop() { return outcome_of(platform::toggle_showing_desktop()); }

}  // namespace ferntile::actions
