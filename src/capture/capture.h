#pragma once
// The capture handle: start and stop screen capture, and the latest-value
// channels of its pictures. Clones share one capture.

#include <cstdint>
#include <memory>
#include <mutex>

namespace capture {

class Capture {
 public:
  Capture();
  bool is_running() const;
  void stop();

 private:
  struct Inner {
    std::mutex mu;
    bool running = false;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace capture
