#pragma once
// Frame interval, bit rate and keyframe interval of an encoder thread.

#include <algorithm>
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

// How long the link takes to carry the largest picture the encoder may make at
// its rate: the size of its VBV buffer. A keyframe of a whole detailed screen
// is squeezed into this instead of arriving as a burst the link cannot take.
inline constexpr std::chrono::milliseconds VBV_WINDOW{100};

// The VBV buffer for `bit_rate` bits per second, in bits (at least one bit).
inline std::uint32_t vbv_buffer_bits(std::uint32_t bit_rate) {
  const std::uint64_t bits = std::uint64_t{bit_rate} * VBV_WINDOW.count() / 1000;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(bits, 1, UINT32_MAX));
}

// The rate the encoder runs at: its ceiling (`ceiling`, 0 for none) lowered
// to what the receivers' links take (`limit`, 0 for no word from them).
inline std::uint32_t effective_bit_rate(std::uint32_t ceiling, std::uint32_t limit) {
  if (ceiling == 0 || limit == 0) {
    return ceiling;  // no rate control to lower, or nothing to lower it to
  }
  return std::min(ceiling, limit);
}

}  // namespace capture::h264
