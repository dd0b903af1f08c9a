#pragma once
// A connection kept open for requests made many times a second (pointer
// injection, the cursor report, the monitor list). It is opened again when it broke or when
// $DISPLAY names another server.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/x11/xlib.h"

namespace platform::x11 {

class CachedDisplay {
 public:
  CachedDisplay() = default;
  ~CachedDisplay();
  CachedDisplay(const CachedDisplay&) = delete;
  CachedDisplay& operator=(const CachedDisplay&) = delete;

  std::mutex& mutex() { return mu_; }
  // With mutex() held: the connection, opened when needed.
  rt::Result<Display*> get();
  // With mutex() held: whether the connection broke (checked after requests).
  bool broken() const;
  // With mutex() held: forget the connection; the next get() opens a new one.
  void drop();
  // With mutex() held: `request(Display*)` (giving an rt::Result), run once
  // more on a new connection when the connection broke under it, since a
  // server that went away fails only the first request after.
  template <class F>
  auto with_reconnect(const char* what, F&& request) -> decltype(request(std::declval<Display*>()));
  // With mutex() held: counts the connections opened, so a user can redo its
  // one-time checks on a new one.
  unsigned generation() const { return generation_; }

 private:
  unsigned generation_ = 0;
  std::mutex mu_;
  DisplayPtr dpy_;
  std::string name_;
  // Written by Xlib's I/O-exit handler; lives as long as the connection.
  std::unique_ptr<bool> broken_;
};

template <class F>
auto CachedDisplay::with_reconnect(const char* what, F&& request) -> decltype(request(std::declval<Display*>())) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto d = get();
    if (!d) {
      return std::move(d).error();
    }
    auto r = request(*d);
    if (!broken()) {
      return r;
    }
    drop();
  }
  return rt::Error(std::string("the X connection broke while ") + what);
}

}  // namespace platform::x11
