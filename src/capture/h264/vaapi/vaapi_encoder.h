#pragma once
// The hardware H.264 encoder: libavcodec's `h264_vaapi` on the first render
// node that opens. Built into the hardware encoder module (hardware.h) only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/h264/annexb.h"
#include "capture/h264/vaapi/av.h"
#include "capture/h264/picture_encoder.h"
#include "rt/error.h"

namespace capture::h264 {

class VaapiEncoder final : public PictureEncoder {
 public:
  static rt::Result<std::unique_ptr<VaapiEncoder>> create(const EncoderParams& params);

  rt::Result<void> take(const EncInput& in) override;
  rt::Result<std::vector<std::uint8_t>> encode(bool keyframe) override;

 private:
  VaapiEncoder(std::uint32_t width, std::uint32_t height) : PictureEncoder("h264_vaapi", width, height) {}

  std::int64_t frame_index_ = 0;
  av::CodecContextPtr ctx_;
  av::FramePtr frame_;     // NV12 in system memory, reused for every picture
  bool converted_ = false;  // frame_ holds the last picture
  av::FramePtr hw_frame_;  // the surface handed to the encoder
  av::PacketPtr packet_;
  av::BufferRefPtr hw_device_;
  av::BufferRefPtr hw_frames_;
  AnnexBWriter writer_;
  std::vector<std::uint8_t> raw_;  // packet bytes of one picture, reused
};

}  // namespace capture::h264
