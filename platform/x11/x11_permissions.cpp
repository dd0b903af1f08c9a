// Permission probes on X11: a real one-pixel XShm grab of the root window for
// screen capture, the XTEST extension for input injection.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>

#include "platform/permissions.h"
#include "platform/x11/xlib.h"

namespace platform {

namespace {

struct ImageDestroy {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroy>;

// A shared-memory segment that is detached and removed however the probe ends.
struct ShmSegment {
  XShmSegmentInfo info{};
  bool attached_local = false;
  ShmSegment() { info.shmid = -1; }
  ~ShmSegment() {
    if (attached_local) {
      shmdt(info.shmaddr);
    }
    if (info.shmid >= 0) {
      shmctl(info.shmid, IPC_RMID, nullptr);
    }
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
};

bool wayland_session() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  const char* st = std::getenv("XDG_SESSION_TYPE");
  return (wd != nullptr && *wd != '\0') || (st != nullptr && std::string_view(st) == "wayland");
}

bool shm_grab_works(Display* d) {
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  if (XShmQueryVersion(d, &major, &minor, &pixmaps) == False) {
    return false;
  }
  int screen = DefaultScreen(d);
  ShmSegment seg;
  ImagePtr img(XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                               nullptr, &seg.info, 1, 1));
  if (!img) {
    return false;
  }
  seg.info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  if (seg.info.shmid < 0) {
    return false;
  }
  void* addr = shmat(seg.info.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    return false;
  }
  seg.attached_local = true;
  seg.info.shmaddr = static_cast<char*>(addr);
  img->data = seg.info.shmaddr;
  seg.info.readOnly = False;
  x11::ErrorTrap trap(d);
  bool ok = XShmAttach(d, &seg.info) != False;
  if (ok) {
    ok = XShmGetImage(d, RootWindow(d, screen), img.get(), 0, 0, AllPlanes) != False;
    XShmDetach(d, &seg.info);
  }
  ok = trap.check("XShm probe").ok() && ok;
  img->data = nullptr;  // the segment is not XDestroyImage's to free
  return ok;
}

}  // namespace

PermissionState permissions() {
  PermissionState out;
  auto display = x11::open_display();
  if (!display) {
    return out;
  }
  Display* d = display->get();
  out.screen_capture = !wayland_session() && shm_grab_works(d);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  out.accessibility = XTestQueryExtension(d, &event_base, &error_base, &major, &minor) != False;
  return out;
}

bool request_permission(std::string_view which) {
  (void)which;  // X11 grants both without asking; there is no settings pane to open
  return false;
}

}  // namespace platform
