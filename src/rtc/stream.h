#pragma once
// Moving the encoder's samples into one phone's video track while its peer
// connection stays connected. After any gap (a lost sample, a capture stop, a
// new capture session) nothing is written until the next keyframe, and every
// dropped sample renews the keyframe request, so the phone's decoder never
// gets a frame whose reference is missing.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/common/shared.h"
#include "rt/asio.h"
#include "rt/error.h"
#include "rt/logging.h"
#include "rt/watch.h"
#include "rtc/rtc.h"

namespace rtc {

inline constexpr std::string_view LOG_TARGET = "quillmar::rtc";

// The gap decision for one sample, apart from any track.
struct GapState {
  std::optional<std::uint64_t> last_seq;
  std::optional<std::uint64_t> last_generation;
  bool waiting_keyframe = true;

  struct Step {
    bool write = false;
    bool request_keyframe = false;
    // Set when a gap was found while streaming: how many samples were missed.
    std::optional<std::uint64_t> missed;
  };

  Step on_sample(const capture::h264::H264Sample& s) {
    Step step;
    if (last_seq) {
      bool same_session = last_generation == s.generation;
      if ((!same_session || s.seq != *last_seq + 1) && !s.keyframe) {
        if (!waiting_keyframe) {
          step.missed = s.seq > *last_seq ? s.seq - *last_seq - 1 : 0;
        }
        waiting_keyframe = true;
      }
    }
    last_seq = s.seq;
    last_generation = s.generation;
    if (waiting_keyframe) {
      if (!s.keyframe) {
        step.request_keyframe = true;
        return step;
      }
      waiting_keyframe = false;
    }
    step.write = true;
    return step;
  }

  // Capture stopped: the next session starts afresh with a keyframe.
  void on_stopped() {
    waiting_keyframe = true;
    last_seq.reset();
    last_generation.reset();
  }
};

// What `stream` needs of a track:
//   rt::Result<std::vector<std::uint8_t>> codecs();   negotiated payload types
//   std::vector<std::uint32_t> ssrcs();
//   rt::Result<void> write(const capture::h264::SampleRef& s);
//     packetises one access unit (payload type, SSRC and the playout-delay
//     extension are the track's own) and advances the RTP time by its duration
template <class Track>
rt::Task<rt::Result<void>> stream(std::string id, Track& track,
                                  rt::WatchReceiver<capture::h264::SampleRef>& samples,
                                  rt::WatchReceiver<PeerState>& state, capture::SharedRef shared) {
  using namespace asio::experimental::awaitable_operators;
  auto codecs = track.codecs();
  if (!codecs) {
    co_return std::move(codecs).error();
  }
  if (codecs->empty()) {
    co_return rt::Error("H.264 が合意されませんでした");
  }
  if (track.ssrcs().empty()) {
    co_return rt::Error("SSRC がありません");
  }
  shared->request_keyframe();
  GapState gap;

  for (;;) {
    // The state first: once it left "connected" nothing more is written.
    if (state.has_changed()) {
      if (state.borrow_and_mark() != PeerState::Connected) {
        co_return rt::ok();
      }
    }
    if (samples.has_changed()) {
      capture::h264::SampleRef s = samples.borrow_and_mark();
      if (!s) {
        gap.on_stopped();
        continue;
      }
      auto step = gap.on_sample(*s);
      if (step.missed) {
        qlog::debug(LOG_TARGET, "rtc[{}]: {} 枚取りこぼしたのでキーフレームを待ちます", id, *step.missed);
      }
      if (step.request_keyframe) {
        shared->request_keyframe();
      }
      if (step.write) {
        if (auto w = track.write(s); !w) {
          co_return std::move(w).error();
        }
      }
      continue;
    }
    if (samples.is_closed()) {
      co_return rt::Error("映像が止まりました", rt::Error("H.264 の送り手がいません"));
    }
    if (state.is_closed()) {
      co_return rt::ok();
    }
    co_await (state.wait_changed() || samples.wait_changed());
  }
}

}  // namespace rtc
