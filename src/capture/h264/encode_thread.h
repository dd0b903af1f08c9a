#pragma once
// The body of the encoder thread: wait, drain, pace, encode, publish.

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/h264/av_encoder.h"
#include "capture/h264/pacing.h"
#include "capture/h264/rate.h"
#include "capture/shared.h"
#include "rt/channel.h"

namespace capture::h264 {

inline constexpr const char* THREAD_NAME = "quillmar-capture-h264";

// The session of the current even-rounded picture size.
struct Backend {
  AvEncoder encoder;
  bool force_keyframe = true;  // a new session starts with a keyframe
};

struct EncodeState {
  RateSettings rate;
  std::optional<Backend> backend;  // none until the first encode and after a failure
};

struct Encoded {
  std::vector<std::uint8_t> data;  // empty: the encoder gave nothing
  TimePoint start;                 // for the statistics
};

// Encodes one picture, making a session first when there is none of its size.
// Takes the keyframe request of `shared`.
rt::Result<Encoded> encode_one(EncodeState& state, const EncInput& in, Shared& shared);

// Runs until every sender of `rx` is gone.
void encode_thread(rt::Receiver<EncInput> rx, SharedRef shared, std::uint32_t fps);

}  // namespace capture::h264
