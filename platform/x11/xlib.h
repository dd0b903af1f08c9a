#pragma once
// Owning handles for Xlib objects, and a connection whose errors are values.
// Xlib's default handlers call exit(); ours record the error instead, so a bad
// request from outside input never ends the process.

#include <memory>
#include <string>

#include <X11/Xlib.h>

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
