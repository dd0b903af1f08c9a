#include "platform/x11/xlib.h"

#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace platform::x11 {

namespace {

// The last X error seen on this thread; traps read and clear it.
thread_local int t_trap_depth = 0;
thread_local XErrorEvent t_error{};
thread_local bool t_has_error = false;

int on_error(Display* d, XErrorEvent* e) {
  if (t_trap_depth > 0 && !t_has_error) {
    t_error = *e;
    t_has_error = true;
  }
  (void)d;
  return 0;
}

int on_io_error(Display*) { return 0; }

void on_io_exit(Display*, void*) {
  // The connection is gone. Xlib cannot continue on it; the calls on this
  // display return failures from here on instead of ending the process.
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

// libXext keeps one process-wide record for generic events: it is made when
// the first display registers an extension and freed when the last such
// display closes, without a lock, so displays opened and closed on several
// threads at once (capture, monitor lists, the cursor) corrupt memory. One
// display that registered an extension and stays open for the life of the
// process keeps that record alive. It is never used afterwards.
void pin_extension_records() {
  static std::atomic<bool> pinned{false};
  static std::mutex mu;
  if (pinned.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard lk(mu);
  if (pinned.load(std::memory_order_relaxed)) {
    return;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    return;  // tried again with the next connection
  }
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  int event_base = 0, error_base = 0;
  XRRQueryExtension(d, &event_base, &error_base);
  pinned.store(true, std::memory_order_release);
}

// Waits until the server processed every request sent so far. Each XSync is a
// round trip, so none is made when the last request sent was answered already
// (the server answers in order: nothing before it can still fail).
void sync_pending(Display* d) {
  if (LastKnownRequestProcessed(d) != NextRequest(d) - 1) {
    XSync(d, False);
  }
}

}  // namespace

rt::Result<DisplayPtr> open_display() {
  install_handlers();
  pin_extension_records();
  const char* name = std::getenv("DISPLAY");
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    return rt::Error(fmt::format("cannot open X display {}", name != nullptr ? name : "(DISPLAY not set)"));
  }
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  return DisplayPtr(d);
}

ErrorTrap::ErrorTrap(Display* d) : d_(d) {
  sync_pending(d_);
  ++t_trap_depth;
  t_has_error = false;
}

ErrorTrap::~ErrorTrap() {
  sync_pending(d_);
  --t_trap_depth;
  if (t_trap_depth == 0) {
    t_has_error = false;
  }
}

rt::Result<void> ErrorTrap::check(const char* what) {
  sync_pending(d_);
  if (!t_has_error) {
    return {};
  }
  char text[256] = {};
  XGetErrorText(d_, t_error.error_code, text, sizeof text);
  t_has_error = false;
  return rt::Error(fmt::format("{}: X error {} ({}), request {}.{}", what, text, int(t_error.error_code),
                               int(t_error.request_code), int(t_error.minor_code)));
}

int ErrorTrap::check_code() {
  sync_pending(d_);
  if (!t_has_error) {
    return 0;
  }
  t_has_error = false;
  return t_error.error_code;
}

}  // namespace platform::x11
