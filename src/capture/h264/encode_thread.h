#pragma once
// The body of the encoder thread: wait, drain, pace, encode, publish.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "capture/h264/picture_encoder.h"
#include "capture/h264/pacing.h"
#include "capture/h264/rate.h"
#include "capture/common/latest_slot.h"
#include "capture/common/shared.h"

namespace capture::h264 {

inline constexpr const char* THREAD_NAME = "quillmar-capture-h264";

// The session of the current even-rounded picture size.
struct Backend {
  PictureEncoderPtr encoder;
  bool force_keyframe = true;  // a new session starts with a keyframe
  bool hardware = false;       // made by the hardware opener
  std::uint32_t bit_rate = 0;  // the rate it runs at (bits per second)
  TimePoint opened = Clock::now();
};

// An encoder that cannot change its rate while it runs (VA-API's, through
// libavcodec) is opened anew at the receivers' limit once that is this far
// from its rate either way, at most once in REOPEN_GAP: each time costs a
// keyframe.
inline constexpr double REOPEN_RATE_FACTOR = 1.5;
inline constexpr std::chrono::seconds REOPEN_GAP{3};

// Opens the machine's hardware encoder: nothing when it has none (no render
// node), an error when it has one that does not open.
using HardwareOpener = std::function<std::optional<rt::Result<PictureEncoderPtr>>(const EncoderParams&)>;
std::optional<rt::Result<PictureEncoderPtr>> open_vaapi(const EncoderParams& params);

struct EncodeState {
  RateSettings rate;
  std::optional<Backend> backend;  // none until the first encode and after a failure
  HardwareOpener open_hardware = open_vaapi;
  // Once the hardware encoder failed to open or to encode, libx264 serves the
  // rest of the session.
  bool hardware_failed = false;
};

struct Encoded {
  std::vector<std::uint8_t> data;  // empty: the encoder gave nothing
  TimePoint start;                 // for the statistics
};

// Encodes one picture, making a session first when there is none of its size:
// on the hardware encoder while it works, else libx264. A hardware encoder
// that fails is replaced by libx264 at once (one log line) and the picture is
// encoded there. Takes the keyframe request of `shared`, and runs at the
// ceiling of `state.rate` lowered to `shared`'s limit from the receivers. The picture's pixels
// are let go once libx264 has taken them, before it encodes, so the grabber
// may write that buffer again meanwhile.
rt::Result<Encoded> encode_one(EncodeState& state, EncInput in, Shared& shared);

using EncodeStep = std::function<rt::Result<Encoded>(EncodeState&, EncInput, Shared&)>;

// After a failed encode the next try waits this long, doubling up to the most.
inline constexpr std::chrono::milliseconds RETRY_FIRST{250};
inline constexpr std::chrono::milliseconds RETRY_MOST{8000};

// Runs until `slot` is closed. A failing encoder is retried with a growing
// wait and logged when it starts failing, when the cause changes and when it
// works again.
void encode_thread(LatestSlot<EncInput>& slot, SharedRef shared, std::uint32_t fps, const EncodeStep& step);

}  // namespace capture::h264
