#pragma once
// Frame interval, bit rate and keyframe interval of an encoder thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace capture::h264 {

struct RateSettings {
  std::uint32_t fps1 = 1;  // the frame rate, at least 1
  std::chrono::nanoseconds interval{};
  std::uint32_t bit_rate = 0;  // bits per second
  std::uint32_t keyframe_interval = 0;  // frames
};

// A `QUILLMAR_H264_KBPS` value: an unsigned 32-bit decimal number with an
// optional leading "+"; nothing for anything else.
std::optional<std::uint32_t> parse_kbps(std::string_view text);

// `kbps_env` is the variable's value, or null when it is not set. Products
// that do not fit 32 bits are clamped, never wrapped.
RateSettings rate_settings(std::uint32_t fps, const char* kbps_env);

}  // namespace capture::h264
