#include "platform/x11/cached_display.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::x11 {

namespace {
void on_io_exit(Display*, void* flag) { *static_cast<bool*>(flag) = true; }

std::string display_name() {
  const char* n = std::getenv("DISPLAY");
  return n != nullptr ? n : "";
}

// Broken connections are never closed: Xlib leaves one half torn down, and
// closing it can block. They are kept here for the life of the process (one
// per lost server), reachable rather than leaked.
struct Abandoned {
  std::mutex mu;
  std::vector<std::pair<Display*, std::unique_ptr<bool>>> kept;
};

// Never destroyed, so the connections stay reachable to the very end.
Abandoned& abandoned() {
  static auto* a = new Abandoned;
  return *a;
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
    auto& a = abandoned();
    std::lock_guard lk(a.mu);
    a.kept.emplace_back(dpy_.release(), std::move(broken_));
  }
  dpy_.reset();
  broken_.reset();
}

}  // namespace platform::x11
