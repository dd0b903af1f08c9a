#pragma once
// Encoder output in the one form the WebRTC side expects: every NAL unit after
// a 4-byte start code, and the sequence and picture parameter sets right in
// front of every IDR picture.

#include <cstdint>
#include <span>
#include <vector>

#include "rt/error.h"

namespace capture::h264 {

inline constexpr std::uint8_t NAL_IDR = 5;
inline constexpr std::uint8_t NAL_SPS = 7;
inline constexpr std::uint8_t NAL_PPS = 8;
inline constexpr std::uint8_t NAL_AUD = 9;

// The NAL units of Annex-B bytes (3- or 4-byte start codes; the zero bytes in
// front of a start code belong to no unit).
std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> data);

// Keeps the newest parameter sets of one encoder session.
class AnnexBWriter {
 public:
  // One access unit rewritten; empty input gives empty output. An IDR picture
  // gets the parameter sets of its own output or, lacking them, the stored
  // ones; it is an error when there are none, or when non-empty output holds
  // no NAL unit.
  rt::Result<std::vector<std::uint8_t>> rewrite(std::span<const std::uint8_t> access_unit);

 private:
  std::vector<std::uint8_t> sps_;
  std::vector<std::uint8_t> pps_;
};

}  // namespace capture::h264
