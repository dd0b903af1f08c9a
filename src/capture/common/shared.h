#pragma once
// The part of the capture handle shared with the encoder thread and the WebRTC
// side: the H.264 sample channel, the keyframe-request flag, the MJPEG viewer
// count, the time of the last screen change and the wake-up of the grab loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rt/buffer.h"
#include "rt/watch.h"

namespace capture {

// A rectangle of a picture, in its pixels.
struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// Where a picture may differ from the one before it; none: anywhere.
using Changes = std::optional<std::vector<Rect>>;

// `older`'s changes added to `newer`'s, for a picture that replaces one never
// taken: what changed since the last picture taken is the union of both.
inline void add_changes(Changes& newer, const Changes& older) {
  if (!newer || !older) {
    newer.reset();
    return;
  }
  newer->insert(newer->end(), older->begin(), older->end());
}

}  // namespace capture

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
  std::shared_ptr<const rt::Buffer> pixels;  // 4 bytes a pixel, rows of 4 x width
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool bgra = false;  // false: R, G, B, A
  // Where it differs from the picture sent before it (the whole of it when
  // none): the encoder converts only that into the picture it keeps.
  Changes changed{};
};

// A picture that replaces `older` before it was taken carries its changes too.
inline void absorb(EncInput& newer, const EncInput& older) { add_changes(newer.changed, older.changed); }

}  // namespace capture::h264

namespace capture {

struct Shared {
  // None means no sample (capture stopped). Its receiver count tells whether
  // somebody watches H.264.
  rt::Watch<h264::SampleRef> h264_tx{nullptr};
  std::atomic<std::uint64_t> sample_seq{0};
  std::atomic<bool> keyframe_requested{true};
  std::atomic<std::uint32_t> mjpeg_viewers{0};
  // Whether the JPEG channel's picture is of the newest grab: not while JPEG
  // encoding waits for a viewer, nor once the grab loop stopped for nobody.
  std::atomic<bool> jpeg_current{false};
  // The most the receivers' links carry, in bits per second (0: no word from
  // them). The WebRTC side sets it from the phones' feedback; the H.264
  // encoder runs at its own ceiling lowered to this.
  std::atomic<std::uint32_t> bit_rate_limit{0};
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

  // Whether anybody takes pictures: an MJPEG viewer or an H.264 receiver (a
  // WebRTC peer). Nobody: nothing is grabbed or encoded.
  bool watched() const { return mjpeg_viewers.load() > 0 || h264_tx.receiver_count() > 0; }

  // The grab loop of the running session takes a picture at once: a new
  // viewer or a keyframe request must not wait for the screen to change.
  void wake_grab() {
    std::lock_guard lk(wake_mu);
    if (grab_wake) {
      grab_wake();
    }
  }
  void request_keyframe() {
    keyframe_requested.store(true);
    wake_grab();
  }
  // The newest session's wake-up (none after the session has gone).
  // (A callback: the wake-up itself is the platform layer's, which the
  // encoder and WebRTC sides need not know.)
  void set_grab_wake(std::function<void()> wake) {
    std::lock_guard lk(wake_mu);
    grab_wake = std::move(wake);
  }

 private:
  std::mutex wake_mu;
  std::function<void()> grab_wake;
};

using SharedRef = std::shared_ptr<Shared>;

}  // namespace capture
