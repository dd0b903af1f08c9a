#pragma once
// libx264, used directly: it is told which macroblocks did not change since
// the picture before, and skips them instead of analysing them again, so a
// small change on a still screen costs little more than its own blocks.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/common/worker_pool.h"
#include "capture/h264/annexb.h"
#include "capture/h264/picture_encoder.h"
#include "rt/error.h"

extern "C" {
struct x264_t;
}

namespace capture::h264 {

struct X264Closer {
  void operator()(x264_t* encoder) const;
};
using X264Ptr = std::unique_ptr<x264_t, X264Closer>;

class X264Encoder final : public PictureEncoder {
 public:
  // ultrafast, zerolatency, Constrained Baseline, the parameter sets in front
  // of every IDR picture.
  static rt::Result<std::unique_ptr<X264Encoder>> create(const EncoderParams& params);

  rt::Result<void> take(const EncInput& in) override;
  rt::Result<std::vector<std::uint8_t>> encode(bool keyframe) override;
  bool set_bit_rate(std::uint32_t bit_rate) override;

 private:
  X264Encoder(X264Ptr encoder, std::uint32_t width, std::uint32_t height, unsigned threads);

  X264Ptr encoder_;
  // With more than one libx264 thread the conversion runs in as many bands
  // side by side, so a large change does not keep the slices waiting.
  std::unique_ptr<WorkerPool> bands_;
  std::vector<std::uint8_t> luma_;    // the NV12 picture, kept from one picture to the next
  std::vector<std::uint8_t> chroma_;
  bool converted_ = false;  // the planes hold the last picture
  // Macroblocks no picture taken since the last encode changed (1), or
  // nothing when one was taken whole.
  std::optional<std::vector<std::uint8_t>> unchanged_;
  std::int64_t frame_index_ = 0;
  AnnexBWriter writer_;
};

// libx264 threads for a picture size: one (and one slice) for each 1.5
// million pixels begun, so each thread's share of a picture stays what one
// thread encodes in about 4 ms (1 at 720p, 2 at 1080p, 4 at 2732 x 2048),
// no more than the processors the program may use and at most 4: more
// slices only add wake-ups and bits for a picture of a desktop.
inline constexpr std::uint64_t PIXELS_PER_THREAD = 1'500'000;
inline constexpr unsigned MOST_THREADS = 4;
int encoder_threads_for(std::uint32_t width, std::uint32_t height, unsigned usable);

// A change smaller than this many pixels is converted on the encoder's own
// thread: waking the bands would cost more than it saves.
inline constexpr std::uint64_t BANDED_FROM_PIXELS = 256 * 1024;

}  // namespace capture::h264
