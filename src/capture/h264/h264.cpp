/*
 * Gives the grab thread a handle on its encoder thread: pictures cross through a shared slot, and
 * closing that slot is the signal to stop. The slot must be closed before the join, because the
 * thread waits on it and would otherwise never end. A single small libx264 probe per process
 * answers whether H.264 can be encoded at all.
 */
#include "capture/h264/h264.h"

#include <mutex>
#include <system_error>

#include "capture/h264/encode_thread.h"
#include "capture/h264/x264_encoder.h"
#include "rt/logging.h"

namespace capture::h264 {

namespace {
constexpr std::string_view TARGET = "quillmar::capture::h264";
}  // namespace

bool available() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] {
    // libx264 serves wherever the hardware encoder does not.
    auto probe = X264Encoder::create(EncoderParams{64, 64, 30, 1'000'000, 30, 1});
    answer = probe.ok();
    qlog::info(TARGET, "capture: H.264 のエンコーダー {}", answer ? "あり（WebRTC を使える）" : "なし（MJPEG のみ）");
  });
  return answer;
}

Encoder Encoder::spawn(SharedRef shared, std::uint32_t fps) { return spawn(std::move(shared), fps, encode_one); }

Encoder Encoder::spawn(SharedRef shared, std::uint32_t fps, EncodeStep step) {
  Encoder e;
  e.slot_ = std::make_shared<LatestSlot<EncInput>>();
  try {
    // The thread holds its own reference to the slot, so the slot lives as long as the loop uses
    // it.
    e.thread_ = std::thread([slot = e.slot_, shared = std::move(shared), fps, step = std::move(step)]() mutable {
      encode_thread(*slot, std::move(shared), fps, step);
    });
  } catch (const std::system_error& err) {
    qlog::error(TARGET, "capture: H.264 のスレッドを起動できません: {}", err.code().message());
    e.slot_->close();  // every later send fails
  }
  return e;
}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would terminate the process.
    finish();
    slot_ = std::move(other.slot_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Encoder::~Encoder() { finish(); }

void Encoder::finish() {
  if (slot_) {
    slot_->close();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  slot_.reset();
}

// A handle that was moved from has no slot and reports false.
bool Encoder::send(EncInput input) const { return slot_ && slot_->put(std::move(input), absorb); }

}  // namespace capture::h264
