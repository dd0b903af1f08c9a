#pragma once
// The screen's size and the area its CRTCs cover, read and changed through
// RandR: shared by both ways of making a virtual display.

#include <cstdint>

#include "platform/x11/xlib.h"

namespace platform::x11 {

// Holds the server for this client alone, so a layout read and the changes
// made from it are one step.
class ServerGrab {
 public:
  explicit ServerGrab(Display* d) : d_(d) { XGrabServer(d_); }
  ~ServerGrab() {
    XUngrabServer(d_);
    XSync(d_, False);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  Display* d_;
};

// The connection, checked for RandR 1.5 (monitors), and its root window.
struct RandrSession {
  DisplayPtr dpy;
  Window root = 0;
};
rt::Result<RandrSession> open_randr_session();

rt::Result<ScreenResourcesPtr> screen_resources(Display* d, Window root);

// The bounding box of every active CRTC except `skip`.
struct Extent {
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
};
Extent crtc_extent(Display* d, XRRScreenResources* res, RRCrtc skip = None);

struct SizeRange {
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
};
SizeRange size_range(Display* d, Window root);

// The screen's size as the server has it now (Xlib's own copy is updated
// only by events this connection reads).
struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};
ScreenSize screen_size(Display* d, Window root);

// Sets the screen size, keeping its dots per inch.
rt::Result<void> set_screen_size(Display* d, Window root, std::uint32_t w, std::uint32_t h);

// Millimetres per pixel across and down, from the screen's own figures
// (96 dpi when it gives none).
struct PixelSize {
  double mm_w = 25.4 / 96;
  double mm_h = 25.4 / 96;
};
PixelSize pixel_size(Display* d);

}  // namespace platform::x11
