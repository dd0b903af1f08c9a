#pragma once
// One H.264 encoder session over libavcodec: `h264_vaapi` when a render node
// opens, else `libx264`. Pictures go in as RGBA or BGRA, access units come
// out in the normalised Annex-B form of annexb.h.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/h264/annexb.h"
#include "capture/h264/av.h"
#include "capture/common/shared.h"
#include "rt/error.h"

namespace capture::h264 {

// Whether the machine has a render node this process may open (VA-API).
bool vaapi_device_present();

struct EncoderParams {
  std::uint32_t width = 0;  // even
  std::uint32_t height = 0;  // even
  std::uint32_t fps = 1;
  std::uint32_t bit_rate = 0;  // bits per second; 0 leaves the rate to the encoder
  std::uint32_t keyframe_interval = 0;  // frames
  int threads = 0;  // libx264 threads; 0: the processor count, at most 4
};

class AvEncoder {
 public:
  // The hardware encoder if one opens, else libx264.
  static rt::Result<AvEncoder> create(const EncoderParams& params);
  static rt::Result<AvEncoder> create_vaapi(const EncoderParams& params);
  static rt::Result<AvEncoder> create_x264(const EncoderParams& params);

  AvEncoder(AvEncoder&&) noexcept = default;
  AvEncoder& operator=(AvEncoder&&) noexcept = default;

  // The codec's name, used in log lines ("libx264", "h264_vaapi").
  const std::string& name() const { return name_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Encodes the top-left width() x height() pixels of `in` (which must hold at
  // least that many) as one access unit; `keyframe` forces an IDR picture.
  // Only `in.changed` is converted once a picture was, the rest is kept.
  // Empty output means the encoder gave nothing for this picture.
  rt::Result<std::vector<std::uint8_t>> encode(const EncInput& in, bool keyframe);

 private:
  AvEncoder() = default;
  // The path both encoders share: finds `name`, gives its context the common
  // settings, lets `configure` add the encoder's own, opens it and makes the
  // NV12 picture and the packet.
  using Configure = std::function<rt::Result<void>(AvEncoder&, AVCodecContext*)>;
  static rt::Result<AvEncoder> open(const char* name, const EncoderParams& params, const Configure& configure);

  std::string name_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::int64_t frame_index_ = 0;
  av::CodecContextPtr ctx_;
  av::FramePtr frame_;     // NV12 in system memory, reused for every picture
  bool converted_ = false;  // frame_ holds the last picture
  av::FramePtr hw_frame_;  // the surface handed to a hardware encoder
  av::PacketPtr packet_;
  av::BufferRefPtr hw_device_;
  av::BufferRefPtr hw_frames_;
  AnnexBWriter writer_;
  std::vector<std::uint8_t> raw_;  // packet bytes of one picture, reused
};

}  // namespace capture::h264
