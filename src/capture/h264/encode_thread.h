#pragma once
// The body of the encoder thread: wait, drain, pace, encode, publish.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "capture/h264/av_encoder.h"
#include "capture/h264/pacing.h"
#include "capture/h264/rate.h"
#include "capture/latest_slot.h"
#include "capture/shared.h"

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

using EncodeStep = std::function<rt::Result<Encoded>(EncodeState&, const EncInput&, Shared&)>;

// After a failed encode the next try waits this long, doubling up to the most.
inline constexpr std::chrono::milliseconds RETRY_FIRST{250};
inline constexpr std::chrono::milliseconds RETRY_MOST{8000};

// Runs until `slot` is closed. A failing encoder is retried with a growing
// wait and logged when it starts failing, when the cause changes and when it
// works again.
void encode_thread(LatestSlot<EncInput>& slot, SharedRef shared, std::uint32_t fps, const EncodeStep& step);

}  // namespace capture::h264
