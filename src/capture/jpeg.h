#pragma once
// JPEG for the MJPEG stream: baseline JFIF, quality 75, 4:2:0, the standard
// Huffman tables. A picture is cut into stripes of whole MCU rows that are
// encoded side by side and stitched into one JPEG with restart markers; any
// problem with that falls back to one encode of the whole picture.
//
//   JpegEncoder enc(encode_threads());          // one per capture session
//   auto jpeg = encode_frame(enc, std::move(frame));

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture/frame.h"
#include "capture/common/worker_pool.h"
#include "rt/error.h"

namespace capture {

using Bytes = std::vector<std::uint8_t>;
// One complete JPEG file; an empty buffer on the JPEG channel means "stopped".
using Jpeg = std::shared_ptr<const Bytes>;

enum class PixelOrder { Rgba, Bgra };  // the fourth byte is ignored

// The encoder thread count for a value of QUILLMAR_ENCODE_THREADS (none when
// unset) and the processors the program may use (0 when unknown): 1 to 16.
unsigned encode_threads_from(std::optional<std::string_view> env, unsigned processors);
// The process-wide count, computed (and logged) on first use.
unsigned encode_threads();

struct StripePlan {
  std::uint32_t stripe_rows = 0;       // pixel rows of a full stripe (16 x MCU rows per stripe)
  std::uint32_t stripes = 0;           // the last one may be shorter
  std::uint64_t restart_interval = 0;  // MCUs in a full stripe
};
StripePlan plan_stripes(std::uint16_t width, std::uint16_t height, unsigned threads);

// Where marker FF `marker` starts, walking the header segments after SOI only
// (never entropy-coded data); none when it is not among them.
std::optional<std::size_t> find_jpeg_marker(std::span<const std::uint8_t> jpeg, std::uint8_t marker);

// One JPEG of the full height from stripe JPEGs encoded with identical
// settings; none when a stripe does not have the expected structure.
std::optional<Bytes> stitch_stripes(std::span<const Bytes> stripes, std::uint16_t height,
                                    std::uint16_t restart_interval);

// One TurboJPEG compressor and its output buffer; not shared between threads.
class JpegCompressor {
 public:
  JpegCompressor();
  ~JpegCompressor();
  JpegCompressor(JpegCompressor&&) noexcept;
  JpegCompressor& operator=(JpegCompressor&&) noexcept;

  rt::Result<Bytes> compress(std::span<const std::uint8_t> pixels, std::uint16_t width, std::uint16_t height,
                             PixelOrder order);

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// What one capture session encodes with: a compressor for whole pictures and,
// once a picture is striped, a pool of stripe threads with one compressor each.
class JpegEncoder {
 public:
  explicit JpegEncoder(unsigned threads);
  ~JpegEncoder();
  unsigned threads() const { return threads_; }

 private:
  friend rt::Result<Bytes> encode_jpeg_parallel(JpegEncoder&, std::span<const std::uint8_t>, std::uint16_t,
                                                std::uint16_t, PixelOrder);
  friend rt::Result<Bytes> encode_jpeg_single(JpegEncoder&, std::span<const std::uint8_t>, std::uint16_t,
                                              std::uint16_t, PixelOrder);
  unsigned threads_;
  JpegCompressor whole_;
  std::unique_ptr<WorkerPool> pool_;
  std::vector<JpegCompressor> stripe_compressors_;  // one per pool worker
};

// The whole picture in one encode ("jpeg encode: ..." on failure).
rt::Result<Bytes> encode_jpeg_single(JpegEncoder& enc, std::span<const std::uint8_t> pixels, std::uint16_t width,
                                     std::uint16_t height, PixelOrder order);
rt::Result<Bytes> encode_jpeg_single(std::span<const std::uint8_t> pixels, std::uint16_t width, std::uint16_t height,
                                     PixelOrder order);
// Stripes side by side when the picture allows it, else one encode.
rt::Result<Bytes> encode_jpeg_parallel(JpegEncoder& enc, std::span<const std::uint8_t> pixels, std::uint16_t width,
                                       std::uint16_t height, PixelOrder order);

// The session's encode job: checks the size fits the encoder, then encodes.
rt::Result<Jpeg> encode_frame(JpegEncoder& enc, RawFrame frame);

}  // namespace capture
