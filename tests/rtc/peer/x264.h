#pragma once
// A small libx264 encoder for the tests: grey pictures whose brightness
// changes every frame, as Annex-B access units with SPS and PPS before every
// keyframe.

#include <cstdint>
#include <vector>

#include "capture/h264/vaapi/av.h"

namespace rtc_test {

struct Encoded {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};

class X264 {
 public:
  X264(int width, int height);
  X264(const X264&) = delete;
  X264& operator=(const X264&) = delete;

  // Encodes the next picture; `keyframe` forces an IDR.
  Encoded encode(bool keyframe = false);

 private:
  capture::h264::av::CodecContextPtr ctx_;
  capture::h264::av::FramePtr frame_;
  capture::h264::av::PacketPtr pkt_;
  std::int64_t pts_ = 0;
};

}  // namespace rtc_test
