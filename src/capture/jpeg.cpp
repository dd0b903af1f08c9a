/*
 * Turns raw four-byte pixels into one JPEG, on several threads where the picture allows it.
 * encode_frame checks the frame and hands it to encode_jpeg_parallel, which plans stripes,
 * compresses them on the pool and joins the results with stitch_stripes. If striping does not
 * apply or a step of it fails, the same pixels go through encode_jpeg_single, whose error is the
 * one the caller sees. The encoder keeps its pool, compressors and output buffers from one picture
 * to the next, so calls on one encoder must not overlap.
 */
#include "capture/jpeg.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>

#include <turbojpeg.h>

#include "rt/cpus.h"
#include "rt/logging.h"
#include "rt/text.h"

namespace capture {

namespace {

constexpr std::string_view TARGET = "quillmar::capture";
constexpr int QUALITY = 75;
constexpr unsigned MAX_THREADS = 16;
constexpr unsigned DEFAULT_MAX_THREADS = 8;

// Nothing is bounds-checked here: the caller makes sure that at + 1 is inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void put_be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};

}  // namespace

// A value that does not parse counts as unset. "0" gives 1 and "40" gives 16, while no value on 12
// processors gives 8. The limit is applied before the cast, so a huge number cannot wrap to a
// small one.
unsigned encode_threads_from(std::optional<std::string_view> env, unsigned processors) {
  if (env) {
    if (auto v = rt::parse_decimal<std::uint64_t>(*env)) {
      if (*v == 0) {
        return 1;
      }
      return *v > MAX_THREADS ? MAX_THREADS : static_cast<unsigned>(*v);
    }
  }
  if (processors == 0) {
    return 1;
  }
  return processors > DEFAULT_MAX_THREADS ? DEFAULT_MAX_THREADS : processors;
}

unsigned encode_threads() {
  static const unsigned count = [] {
    const char* env = std::getenv("QUILLMAR_ENCODE_THREADS");
    unsigned n = encode_threads_from(env != nullptr ? std::optional<std::string_view>(env) : std::nullopt,
                                     rt::usable_cpus());
    qlog::info(TARGET, "capture: JPEG エンコードのスレッド数 = {}", n);
    return n;
  }();
  return count;
}

// A zero height or thread count gives the all-zero plan, which also avoids dividing by zero. For
// 1920x1080 on 8 threads: 68 MCU rows, 9 per stripe, so 144 pixel rows, 8 stripes (the last has 72
// rows) and an interval of 9 * 120 = 1080 MCUs. Rounding up can leave fewer stripes than threads:
// 9 MCU rows on 8 threads make 5.
StripePlan plan_stripes(std::uint16_t width, std::uint16_t height, unsigned threads) {
  StripePlan p;
  if (height == 0 || threads == 0) {
    return p;
  }
  std::uint32_t mcu_rows = (std::uint32_t{height} + 15) / 16;
  std::uint32_t per_stripe = (mcu_rows + threads - 1) / threads;
  p.stripe_rows = 16 * per_stripe;
  p.stripes = (std::uint32_t{height} + p.stripe_rows - 1) / p.stripe_rows;
  p.restart_interval = std::uint64_t{per_stripe} * ((std::uint64_t{width} + 15) / 16);
  return p;
}

std::optional<std::size_t> find_jpeg_marker(std::span<const std::uint8_t> b, std::uint8_t marker) {
  const std::size_t n = b.size();
  // Keeps n - 4 below from wrapping; the loop bound in turn keeps the two length bytes at pos + 2
  // readable.
  if (n < 6) {
    return std::nullopt;
  }
  std::size_t pos = 2;
  while (pos <= n - 4) {
    if (b[pos] != 0xff) {
      return std::nullopt;
    }
    if (b[pos + 1] == marker) {
      return pos;
    }
    // Tested after the match, so SOS itself can be found, but the walk never goes on into the scan
    // data behind it.
    if (b[pos + 1] == 0xda) {
      return std::nullopt;
    }
    // A segment's length counts its own two bytes but not the two of the marker.
    pos += std::size_t{be16(b, pos + 2)} + 2;
  }
  return std::nullopt;
}

std::optional<Bytes> stitch_stripes(std::span<const Bytes> stripes, std::uint16_t height,
                                    std::uint16_t restart_interval) {
  if (stripes.empty()) {
    return std::nullopt;
  }
  std::span<const std::uint8_t> s0 = stripes[0];
  auto sos = find_jpeg_marker(s0, 0xda);
  if (!sos) {
    return std::nullopt;
  }
  std::size_t scan_header_end = *sos + 2 + be16(s0, *sos + 2);
  if (scan_header_end > s0.size()) {
    return std::nullopt;
  }
  std::size_t total = 64;
  for (const auto& s : stripes) {
    total += s.size();
  }
  Bytes out;
  out.reserve(total);
  out.insert(out.end(), s0.begin(), s0.begin() + static_cast<std::ptrdiff_t>(*sos));
  // SOF0 holds the height at offsets 5 and 6, after marker, length and precision. The copied
  // header still gives the first stripe's height, so it is overwritten with the full one.
  auto sof = find_jpeg_marker(out, 0xc0);
  if (!sof || *sof + 7 > out.size()) {
    return std::nullopt;
  }
  out[*sof + 5] = static_cast<std::uint8_t>(height >> 8);
  out[*sof + 6] = static_cast<std::uint8_t>(height & 0xff);
  // The DRI segment has to stand before SOS. With one stripe per restart interval, the decoder
  // resets its DC prediction exactly where a separately encoded stripe begins.
  out.insert(out.end(), {0xff, 0xdd, 0x00, 0x04});
  put_be16(out, restart_interval);
  out.insert(out.end(), s0.begin() + static_cast<std::ptrdiff_t>(*sos),
             s0.begin() + static_cast<std::ptrdiff_t>(scan_header_end));
  for (std::size_t i = 0; i < stripes.size(); ++i) {
    std::span<const std::uint8_t> s = stripes[i];
    auto p = find_jpeg_marker(s, 0xda);
    if (!p) {
      return std::nullopt;
    }
    std::size_t data = *p + 2 + be16(s, *p + 2);
    // Each stripe must end in its own EOI, which is cut off below; one EOI closes the joined file.
    if (s.size() < data + 2 || s[s.size() - 2] != 0xff || s[s.size() - 1] != 0xd9) {
      return std::nullopt;
    }
    if (i >= 1) {
      out.push_back(0xff);
      // Restart markers cycle through D0 to D7: stripe 1 is preceded by D0, stripe 8 by D7 and
      // stripe 9 by D0 again.
      out.push_back(static_cast<std::uint8_t>(0xd0 + ((i - 1) % 8)));
    }
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(data), s.end() - 2);
  }
  out.push_back(0xff);
  out.push_back(0xd9);
  return out;
}

struct JpegCompressor::State {
  std::unique_ptr<void, TjDestroy> handle;
  std::unique_ptr<unsigned char, TjFree> buf;
  // Size of buf in bytes, 0 while there is none.
  unsigned long capacity = 0;
};

// These members are defined here because State is incomplete in the header. A moved-from
// compressor has no State and must not compress until it is assigned a new one.
JpegCompressor::JpegCompressor() : st_(std::make_unique<State>()) {}
JpegCompressor::~JpegCompressor() = default;
JpegCompressor::JpegCompressor(JpegCompressor&&) noexcept = default;
JpegCompressor& JpegCompressor::operator=(JpegCompressor&&) noexcept = default;

rt::Result<Bytes> JpegCompressor::compress(std::span<const std::uint8_t> pixels, std::uint16_t width,
                                           std::uint16_t height, PixelOrder order) {
  if (width == 0 || height == 0) {
    return rt::errorf("empty picture {}x{}", width, height);
  }
  std::size_t need = std::size_t{width} * height * 4;
  // TurboJPEG gets a bare pointer without a length, so a short buffer has to be refused here.
  if (pixels.size() < need) {
    return rt::errorf("{} bytes of pixels for a {}x{} picture (need {})", pixels.size(), width, height, need);
  }
  if (!st_->handle) {
    st_->handle.reset(tjInitCompress());
    if (!st_->handle) {
      return rt::errorf("tjInitCompress: {}", tjGetErrorStr2(nullptr));
    }
  }
  // Sized for the worst case, so the encoder never reallocates it.
  unsigned long bound = tjBufSize(width, height, TJSAMP_420);
  // tjBufSize reports failure as -1 in an unsigned type, and tjAlloc takes an int.
  if (bound == static_cast<unsigned long>(-1) || bound > static_cast<unsigned long>(INT_MAX)) {
    return rt::errorf("tjBufSize: no buffer size for {}x{}", width, height);
  }
  if (st_->capacity < bound) {
    // The old buffer goes first, so both are never held at once, and the zero capacity makes the
    // next call try again if the allocation fails.
    st_->buf.reset();
    st_->capacity = 0;
    st_->buf.reset(tjAlloc(static_cast<int>(bound)));
    if (!st_->buf) {
      return rt::errorf("tjAlloc: no memory for {} bytes", bound);
    }
    st_->capacity = bound;
  }
  unsigned char* out = st_->buf.get();
  // Goes in as the room available and comes back as the length of the JPEG.
  unsigned long size = st_->capacity;
  int rc = tjCompress2(st_->handle.get(), pixels.data(), width, 0, height,
                       order == PixelOrder::Bgra ? TJPF_BGRX : TJPF_RGBX, &out, &size, TJSAMP_420, QUALITY,
                       TJFLAG_NOREALLOC);
  if (rc != 0) {
    return rt::Error(tjGetErrorStr2(st_->handle.get()));
  }
  return Bytes(out, out + size);
}

JpegEncoder::JpegEncoder(unsigned threads) : threads_(threads) {}
JpegEncoder::~JpegEncoder() = default;

rt::Result<Bytes> encode_jpeg_single(JpegEncoder& enc, std::span<const std::uint8_t> pixels, std::uint16_t width,
                                     std::uint16_t height, PixelOrder order) {
  auto r = enc.whole_.compress(pixels, width, height, order);
  if (!r) {
    return std::move(r).error().context("jpeg encode");
  }
  return r;
}

rt::Result<Bytes> encode_jpeg_single(std::span<const std::uint8_t> pixels, std::uint16_t width, std::uint16_t height,
                                     PixelOrder order) {
  JpegEncoder enc(1);
  return encode_jpeg_single(enc, pixels, width, height, order);
}

rt::Result<Bytes> encode_jpeg_parallel(JpegEncoder& enc, std::span<const std::uint8_t> pixels, std::uint16_t width,
                                       std::uint16_t height, PixelOrder order) {
  const unsigned t = enc.threads_;
  const std::size_t row_bytes = std::size_t{width} * 4;
  StripePlan plan = plan_stripes(width, height, t);
  // Striping needs two threads, more than one stripe, an interval that fits DRI's 16 bits and
  // enough pixels for every subspan below. A 65535-wide picture with 16 MCU rows per stripe gives
  // 65536 and is encoded whole. Short pixel data also goes that way, and compress reports it.
  bool striped = t >= 2 && plan.stripe_rows < height && plan.restart_interval <= 0xffff &&
                 pixels.size() >= row_bytes * height;
  if (striped && !enc.pool_) {
    enc.pool_ = std::make_unique<WorkerPool>(t);
    // Sized by the pool rather than by t, since the worker index picks the compressor; an empty
    // pool leads to the single encode.
    enc.stripe_compressors_.resize(enc.pool_->size());
  }
  if (striped && enc.pool_->size() > 0) {
    std::vector<Bytes> parts(plan.stripes);
    // Chars rather than vector<bool>, whose packed bits would make workers race on a shared byte.
    std::vector<char> ok(plan.stripes, 0);
    enc.pool_->run(plan.stripes, [&](std::size_t i, unsigned worker) {
      std::uint32_t first = static_cast<std::uint32_t>(i) * plan.stripe_rows;
      // Clips the last stripe: at 1080 rows in stripes of 144 it covers 1008 to 1080.
      std::uint32_t end = std::min<std::uint32_t>(first + plan.stripe_rows, height);
      auto rows = pixels.subspan(first * row_bytes, (end - first) * row_bytes);
      auto r = enc.stripe_compressors_[worker].compress(rows, width, static_cast<std::uint16_t>(end - first), order);
      if (r) {
        parts[i] = std::move(*r);
        ok[i] = 1;
      }
    });
    bool all = std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
    if (all) {
      if (auto stitched = stitch_stripes(parts, height, static_cast<std::uint16_t>(plan.restart_interval))) {
        return std::move(*stitched);
      }
    }
  }
  return encode_jpeg_single(enc, pixels, width, height, order);
}

rt::Result<Jpeg> encode_frame(JpegEncoder& enc, RawFrame frame) {
  // Checked before the casts below, which would turn 65536 into 0. A size of zero passes here and
  // is refused by compress.
  if (frame.width > 0xffff) {
    return rt::Error("capture: width が u16 の範囲を超えている",
                     rt::errorf("{} does not fit in 16 bits", frame.width));
  }
  if (frame.height > 0xffff) {
    return rt::Error("capture: height が u16 の範囲を超えている",
                     rt::errorf("{} does not fit in 16 bits", frame.height));
  }
  if (!frame.pixels) {
    return rt::Error("capture: 画素がありません");
  }
  auto r = encode_jpeg_parallel(enc, *frame.pixels, static_cast<std::uint16_t>(frame.width),
                                static_cast<std::uint16_t>(frame.height),
                                frame.bgra ? PixelOrder::Bgra : PixelOrder::Rgba);
  if (!r) {
    return std::move(r).error();
  }
  return std::make_shared<const Bytes>(std::move(*r));
}

}  // namespace capture
