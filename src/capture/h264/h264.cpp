#include "capture/h264/h264.h"

namespace capture::h264 {

bool available() { return false; }

Encoder Encoder::spawn(SharedRef, std::uint32_t) { return Encoder(); }

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    finish();
    tx_ = std::move(other.tx_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Encoder::~Encoder() { finish(); }

void Encoder::finish() {
  tx_.reset();
  if (thread_.joinable()) {
    thread_.join();
  }
}

bool Encoder::send(EncInput input) const { return tx_.send_now(std::move(input)); }

}  // namespace capture::h264
