#include "platform/x11/cached_display.h"

#include <cstdlib>

namespace platform::x11 {

namespace {
void on_io_exit(Display*, void* flag) { *static_cast<bool*>(flag) = true; }

std::string display_name() {
  const char* n = std::getenv("DISPLAY");
  return n != nullptr ? n : "";
}
}  // namespace

CachedDisplay::~CachedDisplay() { drop(); }

rt::Result<Display*> CachedDisplay::get() {
  if (dpy_ && (broken() || name_ != display_name())) {
    drop();
  }
  if (!dpy_) {
    auto d = open_display();
    if (!d) {
      return std::move(d).error();
    }
    broken_ = std::make_unique<bool>(false);
    XSetIOErrorExitHandler(d->get(), on_io_exit, broken_.get());
    dpy_ = std::move(*d);
    name_ = display_name();
    ++generation_;
  }
  return dpy_.get();
}

bool CachedDisplay::broken() const { return broken_ && *broken_; }

void CachedDisplay::drop() {
  if (dpy_ && broken()) {
    // Xlib leaves a broken connection half torn down; closing it can block,
    // so it and its flag are left behind (once per lost server).
    (void)dpy_.release();
    (void)broken_.release();
  }
  dpy_.reset();
  broken_.reset();
}

}  // namespace platform::x11
