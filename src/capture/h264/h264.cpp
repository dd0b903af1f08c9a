#include "capture/h264/h264.h"

#include <mutex>
#include <system_error>

#include "capture/h264/av_encoder.h"
#include "capture/h264/encode_thread.h"
#include "logging.h"

namespace capture::h264 {

namespace {
constexpr std::string_view TARGET = "quillmar::capture::h264";
}  // namespace

bool available() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] {
    auto probe = AvEncoder::create(EncoderParams{64, 64, 30, 1'000'000, 30, 1});
    answer = probe.ok();
    qlog::info(TARGET, "capture: H.264 のエンコーダー {}", answer ? "あり（WebRTC を使える）" : "なし（MJPEG のみ）");
  });
  return answer;
}

Encoder Encoder::spawn(SharedRef shared, std::uint32_t fps) {
  Encoder e;
  auto [tx, rx] = rt::unbounded<EncInput>();
  e.tx_ = std::move(tx);
  try {
    // On failure the receiving end goes with the thread's function object,
    // so every later send fails.
    e.thread_ = std::thread(
        [rx = std::move(rx), shared = std::move(shared), fps]() mutable {
          encode_thread(std::move(rx), std::move(shared), fps);
        });
  } catch (const std::system_error& err) {
    qlog::error(TARGET, "capture: H.264 のスレッドを起動できません: {}", err.code().message());
  }
  return e;
}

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
