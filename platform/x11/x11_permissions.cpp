// Permission probes on X11: a real one-pixel grab of the root window (outside
// a Wayland session) for screen capture, the XTEST extension for input
// injection.

#include <cstdlib>
#include <string_view>

#include <X11/extensions/XTest.h>

#include "platform/permissions.h"
#include "platform/x11/root_image.h"
#include "platform/x11/xlib.h"
#include "platform/x11/backend.h"

namespace platform::x11 {

namespace {

bool wayland_session() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  const char* st = std::getenv("XDG_SESSION_TYPE");
  return (wd != nullptr && *wd != '\0') || (st != nullptr && std::string_view(st) == "wayland");
}

// One pixel of the root window, read the way capture reads it.
bool grab_works(Display* d) {
  x11::RootImageReader reader(d);
  return reader.read(0, 0, 1, 1).ok();
}

}  // namespace

PermissionState permissions() {
  PermissionState out;
  auto display = x11::open_display();
  if (!display) {
    out.capture_block = CaptureBlock::NoDisplay;
    return out;
  }
  Display* d = display->get();
  out.capture_block = wayland_session() ? CaptureBlock::WaylandSession
                      : grab_works(d)   ? CaptureBlock::Clear
                                        : CaptureBlock::GrabFails;
  out.screen_capture = out.capture_block == CaptureBlock::Clear;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  out.accessibility = XTestQueryExtension(d, &event_base, &error_base, &major, &minor) != False;
  out.input_block = out.accessibility ? InputBlock::Clear : InputBlock::NoXTest;
  return out;
}

bool request_permission(std::string_view which) {
  (void)which;  // X11 grants both without asking; there is no settings pane to open
  return false;
}

}  // namespace platform::x11
