#pragma once
// A connection kept open for requests made many times a second (pointer
// injection, the cursor report). It is opened again when it broke or when
// $DISPLAY names another server.

#include <memory>
#include <mutex>
#include <string>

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

}  // namespace platform::x11
