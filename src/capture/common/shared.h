#pragma once
// The part of the capture handle shared with the encoder thread and the WebRTC
// side: the H.264 sample channel, the keyframe-request flag, the MJPEG viewer
// count and the time of the last screen change.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/watch.h"

namespace capture::h264 {

// One encoded access unit in Annex-B form (4-byte start codes; SPS and PPS
// first in a keyframe).
struct H264Sample {
  std::chrono::nanoseconds duration{std::chrono::milliseconds(1)};  // never below 1 ms
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::uint64_t seq = 0;
  bool keyframe = false;
  // The capture session that produced it: a change of session is a gap for
  // the WebRTC streaming even when sequence numbers look consecutive.
  std::uint64_t generation = 0;
};

using SampleRef = std::shared_ptr<const H264Sample>;

// One picture from the grab thread to the encoder thread.
struct EncInput {
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // 4 bytes a pixel, rows of 4 x width
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool bgra = false;  // false: R, G, B, A
};

}  // namespace capture::h264

namespace capture {

struct Shared {
  // None means no sample (capture stopped). Its receiver count tells whether
  // somebody watches H.264.
  rt::Watch<h264::SampleRef> h264_tx{nullptr};
  std::atomic<std::uint64_t> sample_seq{0};
  std::atomic<bool> keyframe_requested{true};
  std::atomic<std::uint32_t> mjpeg_viewers{0};
  // Generation of the session feeding the encoder (set by the capture session).
  std::atomic<std::uint64_t> generation{0};

  std::mutex last_change_mu;
  std::optional<std::chrono::steady_clock::time_point> last_change;

  void mark_change() {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(last_change_mu);
    last_change = now;
  }
  std::optional<std::chrono::steady_clock::time_point> last_change_time() {
    std::lock_guard lk(last_change_mu);
    return last_change;
  }
};

using SharedRef = std::shared_ptr<Shared>;

}  // namespace capture
