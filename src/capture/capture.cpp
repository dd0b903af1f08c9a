#include "capture/capture.h"

namespace capture {

namespace {
Jpeg empty_jpeg() { return std::make_shared<const std::vector<std::uint8_t>>(); }
}  // namespace

Capture::Capture()
    : inner_(std::make_shared<Inner>()), shared_(std::make_shared<Shared>()), jpeg_tx_(empty_jpeg()) {}

void Capture::start(const rt::Executor&, std::size_t, std::uint32_t) {
  std::lock_guard lk(inner_->mu);
  inner_->running = true;
  ++inner_->generation;
}

bool Capture::is_running() const {
  std::lock_guard lk(inner_->mu);
  return inner_->running;
}

void Capture::stop() {
  std::lock_guard lk(inner_->mu);
  inner_->running = false;
}

rt::Task<void> Capture::stop_and_wait() {
  stop();
  co_return;
}

rt::Receiver<Jpeg> Capture::subscribe(const rt::Executor&) const {
  auto [tx, rx] = rt::bounded<Jpeg>(1);
  return std::move(rx);
}

}  // namespace capture
