#pragma once
// What the encoder thread drives: one H.264 session of one picture size,
// whichever encoder makes it (libx264 here, the hardware encoder of the
// VA-API module). Pictures go in as RGBA or BGRA, access units come out in
// the normalised Annex-B form of annexb.h.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/common/shared.h"
#include "rt/error.h"

namespace capture::h264 {

struct EncoderParams {
  std::uint32_t width = 0;  // even
  std::uint32_t height = 0;  // even
  std::uint32_t fps = 1;
  std::uint32_t bit_rate = 0;  // bits per second; 0 leaves the rate to the encoder
  std::uint32_t keyframe_interval = 0;  // frames
  int threads = 0;  // libx264 threads; 0: by the picture size (encoder_threads_for)
};

class PictureEncoder {
 public:
  PictureEncoder(std::string name, std::uint32_t width, std::uint32_t height)
      : name_(std::move(name)), width_(width), height_(height) {}
  virtual ~PictureEncoder() = default;
  PictureEncoder(const PictureEncoder&) = delete;
  PictureEncoder& operator=(const PictureEncoder&) = delete;

  // The encoder's name, used in log lines ("libx264", "h264_vaapi").
  const std::string& name() const { return name_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Brings the picture the encoder keeps up to date with the top-left
  // width() x height() pixels of `in` (which must hold at least that many):
  // only `in.changed` once it keeps one, else all of it. `in` is not read
  // again after this.
  virtual rt::Result<void> take(const EncInput& in) = 0;
  // The kept picture as one access unit; `keyframe` forces an IDR picture.
  // Empty output means the encoder gave nothing for this picture.
  virtual rt::Result<std::vector<std::uint8_t>> encode(bool keyframe) = 0;
  // Moves the rate (bits per second, above 0) and its VBV buffer to
  // `bit_rate` from the next picture on; false when this encoder cannot
  // change its rate while it runs.
  virtual bool set_bit_rate(std::uint32_t bit_rate) {
    (void)bit_rate;
    return false;
  }

 private:
  std::string name_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

using PictureEncoderPtr = std::unique_ptr<PictureEncoder>;

// Whether `in` holds the top-left `width` x `height` pixels an encoder of that
// size reads; the error says what it holds instead.
rt::Result<void> check_input(const EncInput& in, std::uint32_t width, std::uint32_t height);

}  // namespace capture::h264
