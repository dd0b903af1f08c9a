#pragma once
// Owning handles for Xlib objects, and a connection whose errors are values.
// Xlib's default handlers call exit(); ours record the error instead, so a bad
// request from outside input never ends the process.

#include <cstdint>
#include <memory>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

#include "rt/error.h"

namespace platform::x11 {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// RandR's replies, each freed by its own call.
struct ScreenResourcesFree {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputInfoFree {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcInfoFree {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
using ScreenResourcesPtr = std::unique_ptr<XRRScreenResources, ScreenResourcesFree>;
using OutputInfoPtr = std::unique_ptr<XRROutputInfo, OutputInfoFree>;
using CrtcInfoPtr = std::unique_ptr<XRRCrtcInfo, CrtcInfoFree>;

struct ImageDestroy {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroy>;

// An XImage in a shared-memory segment attached to the server (MIT-SHM), in
// the default visual of the default screen. The segment is marked for removal
// as soon as both sides have it, so the kernel frees it however the process
// ends. Destroy it before its display closes: that detaches the server. The
// memory stays mapped here while anybody holds memory(), from any thread.
class ShmImage {
 public:
  static rt::Result<std::unique_ptr<ShmImage>> create(Display* d, std::uint32_t width, std::uint32_t height);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* image() const { return image_.get(); }
  std::uint32_t width() const { return static_cast<std::uint32_t>(image_->width); }
  std::uint32_t height() const { return static_cast<std::uint32_t>(image_->height); }
  std::uint8_t* data() const { return reinterpret_cast<std::uint8_t*>(info_.shmaddr); }
  std::size_t size() const { return size_; }
  // Keeps the mapping of the segment in this process.
  std::shared_ptr<const void> memory() const { return mapping_; }

 private:
  struct Mapping {
    explicit Mapping(char* a) : address(a) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    char* address;
  };
  explicit ShmImage(Display* d);
  Display* dpy_;
  XShmSegmentInfo info_{};
  std::size_t size_ = 0;
  std::shared_ptr<Mapping> mapping_;
  ImagePtr image_;
  bool attached_ = false;
};

// Opens the display named by $DISPLAY with the error handlers installed.
rt::Result<DisplayPtr> open_display();

// Runs X requests and reports the first X error they caused. The server is
// waited for before reading (with no round trip when it answered the last
// request already), so asynchronous errors are caught too.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Nothing, or the error the requests since construction caused.
  rt::Result<void> check(const char* what);
  // As check(), giving the X error code instead (0 for none).
  int check_code();

 private:
  Display* d_;
};

}  // namespace platform::x11
