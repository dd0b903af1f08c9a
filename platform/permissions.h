#pragma once
// Whether the application may capture the screen and inject input here.
// X11: capture needs an X display whose root window can be read, outside a
// Wayland session (there X11 reaches only Xwayland, which holds X11 windows
// alone); injection needs the XTEST extension. A Wayland compositor through
// the desktop portal: what the portal offers.

#include <string_view>

namespace platform {

// Why the screen cannot be captured.
enum class CaptureBlock {
  Clear,
  NoDisplay,       // no X display answers
  WaylandSession,  // only Xwayland is reachable
  GrabFails,       // the root window cannot be read
  PortalNoCast,    // the desktop portal casts neither monitors nor a virtual display
};

// Why input cannot be injected.
enum class InputBlock {
  Clear,
  NoXTest,        // the X server has no XTEST
  PortalNoInput,  // the desktop portal offers no pointer and keyboard
};

struct PermissionState {
  bool screen_capture = false;
  bool accessibility = false;
  CaptureBlock capture_block = CaptureBlock::Clear;  // when screen_capture is false
  InputBlock input_block = InputBlock::Clear;        // when accessibility is false
  // Whether a display sized to the phone can be made here; false where the
  // desktop portal casts existing monitors only, so the one the user picks
  // is mirrored.
  bool virtual_display = true;
};

// Blocking (opens its own X connection); never shows anything.
PermissionState permissions();

// Asks for one permission ("screen-capture" or "accessibility"). True when
// something was shown to the user; X11 has nothing to show, so false.
bool request_permission(std::string_view which);

}  // namespace platform
