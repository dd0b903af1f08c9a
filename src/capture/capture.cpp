#include "capture/capture.h"

namespace capture {

Capture::Capture() : inner_(std::make_shared<Inner>()) {}

bool Capture::is_running() const {
  std::lock_guard lk(inner_->mu);
  return inner_->running;
}

void Capture::stop() {
  std::lock_guard lk(inner_->mu);
  inner_->running = false;
}

}  // namespace capture
