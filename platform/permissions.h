#pragma once
// Whether the application may capture the screen and inject input here.
// X11: capture needs an X display that answers and a working XShm (a Wayland
// session does not count); injection needs the XTEST extension.

#include <string_view>

namespace platform {

struct PermissionState {
  bool screen_capture = false;
  bool accessibility = false;
};

// Blocking (opens its own X connection); never shows anything.
PermissionState permissions();

// Asks for one permission ("screen-capture" or "accessibility"). True when
// something was shown to the user; X11 has nothing to show, so false.
bool request_permission(std::string_view which);

}  // namespace platform
