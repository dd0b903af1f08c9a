#include "platform/x11/xlib.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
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

ShmImage::ShmImage(Display* d) : dpy_(d) {
  info_.shmid = -1;
  info_.shmaddr = reinterpret_cast<char*>(-1);
}

ShmImage::Mapping::~Mapping() { shmdt(address); }

ShmImage::~ShmImage() {
  if (attached_) {
    XShmDetach(dpy_, &info_);
    XSync(dpy_, False);
  }
  if (image_) {
    image_->data = nullptr;  // the segment is not Xlib's to free
  }
  image_.reset();
}

rt::Result<std::unique_ptr<ShmImage>> ShmImage::create(Display* d, std::uint32_t width, std::uint32_t height) {
  int screen = DefaultScreen(d);
  std::unique_ptr<ShmImage> seg(new ShmImage(d));
  seg->image_.reset(XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &seg->info_, width, height));
  if (!seg->image_) {
    return rt::errorf("XShmCreateImage: {}x{} refused", width, height);
  }
  std::size_t bytes = static_cast<std::size_t>(seg->image_->bytes_per_line) * height;
  seg->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (seg->info_.shmid < 0) {
    return rt::os_error("shmget", errno);
  }
  seg->info_.shmaddr = static_cast<char*>(shmat(seg->info_.shmid, nullptr, 0));
  if (seg->info_.shmaddr == reinterpret_cast<char*>(-1)) {
    int err = errno;
    shmctl(seg->info_.shmid, IPC_RMID, nullptr);
    return rt::os_error("shmat", err);
  }
  seg->mapping_ = std::make_shared<Mapping>(seg->info_.shmaddr);
  seg->size_ = bytes;
  seg->image_->data = seg->info_.shmaddr;
  seg->info_.readOnly = False;
  rt::Result<void> attached;
  {
    ErrorTrap trap(d);
    Bool ok = XShmAttach(d, &seg->info_);
    attached = trap.check("XShmAttach");
    if (attached && ok == False) {
      attached = rt::Error("XShmAttach: refused");
    }
  }
  // Marked for removal now; the kernel frees it once both sides detached.
  shmctl(seg->info_.shmid, IPC_RMID, nullptr);
  if (!attached) {
    return std::move(attached).error();
  }
  seg->attached_ = true;
  return seg;
}

}  // namespace platform::x11
