/*
 * Shrinks a picture of 4-byte pixels by averaging boxes of source pixels. fit_target picks the
 * size; downscale works out the column boxes once, then splits the target rows into bands for the
 * pool. Each band sums down the rows of a box first and across its columns second, which reads the
 * source row by row. Bands share the input and column boxes read-only and write separate output
 * rows, so they need no lock.
 */
#include "capture/downscale.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rt/cpus.h"

namespace capture {

namespace {

struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// Target position i of n over a source of `len` covers [begin, end): at least
// one source pixel, boxes side by side without overlap.
Span box(std::uint64_t i, std::uint64_t n, std::uint64_t len) {
  // For 4 targets over 10 source pixels the boxes are [0,2), [2,5), [5,7) and [7,10): an end and
  // the next begin come from the same formula, so no pixel is skipped.
  auto b = static_cast<std::uint32_t>(i * len / n);
  auto e = static_cast<std::uint32_t>((i + 1) * len / n);
  // Matters only when n exceeds len: a box could then be empty, and its pixel count is later a
  // divisor.
  e = std::min<std::uint32_t>(std::max<std::uint32_t>(e, b + 1), static_cast<std::uint32_t>(len));
  return {b, e};
}

}  // namespace

std::optional<Size> fit_target(std::uint64_t fit, std::uint32_t width, std::uint32_t height) {
  if (fit == 0 || width == 0 || height == 0) {
    return std::nullopt;
  }
  auto longer = static_cast<std::uint32_t>(fit >> 32);
  auto shorter = static_cast<std::uint32_t>(fit & 0xffffffffu);
  std::uint32_t box_w = width < height ? shorter : longer;
  std::uint32_t box_h = width < height ? longer : shorter;
  if (box_w == 0 || box_h == 0) {
    return std::nullopt;
  }
  // The tighter side decides, which keeps the proportions: 3840 x 2400 in a 1920 x 1080 box gives
  // min(0.5, 0.45), so 1728 x 1080.
  double scale = std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
  if (scale >= 1.0) {
    return std::nullopt;
  }
  auto side = [scale](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * scale)));
  };
  return Size{side(width), side(height)};
}

unsigned downscale_workers() {
  return std::min(rt::usable_cpus(), 8u);
}

namespace {

// One band of target rows. Each target row first sums its source rows column
// by column (`Col` holds at most box height x 255), then each target pixel
// sums its columns in 64 bits.
constexpr std::uint64_t SMALL_BOX = 1u << 24;  // 2^24 x 255 + 2^23 < 2^32

template <class Col>
void downscale_band(std::span<const std::uint8_t> pixels, Size from, Size to, const std::vector<Span>& cols,
                    std::uint32_t first, std::uint32_t last, std::uint8_t* out) {
  const std::size_t src_row = std::size_t{from.width} * 4;
  std::vector<Col> colsum(src_row);
  for (std::uint32_t ty = first; ty < last; ++ty) {
    Span rows = box(ty, to.height, from.height);
    const std::uint8_t* r = pixels.data() + rows.begin * src_row;
    for (std::size_t i = 0; i < src_row; ++i) {
      // Assigning the first row instead of adding it clears the sums left by the previous target
      // row.
      colsum[i] = r[i];
    }
    for (std::uint32_t sy = rows.begin + 1; sy < rows.end; ++sy) {
      r = pixels.data() + sy * src_row;
      for (std::size_t i = 0; i < src_row; ++i) {
        colsum[i] += r[i];
      }
    }
    const std::uint64_t box_h = rows.end - rows.begin;
    std::uint8_t* dst = out + std::size_t{ty} * to.width * 4;
    for (std::uint32_t tx = 0; tx < to.width; ++tx) {
      std::uint64_t sum[4] = {0, 0, 0, 0};
      for (std::uint32_t sx = cols[tx].begin; sx < cols[tx].end; ++sx) {
        const Col* c = colsum.data() + std::size_t{sx} * 4;
        sum[0] += c[0];
        sum[1] += c[1];
        sum[2] += c[2];
        sum[3] += c[3];
      }
      const std::uint64_t m = std::uint64_t{cols[tx].end - cols[tx].begin} * box_h;
      if (m <= SMALL_BOX) {
        // Sums of up to 2^24 samples fit 32 bits, and 32-bit division is far quicker.
        const auto m32 = static_cast<std::uint32_t>(m);
        for (int c = 0; c < 4; ++c) {
          // Adding half the divisor rounds to nearest: a 2 x 2 box with sum 10 gives (10 + 2) / 4
          // = 3.
          dst[tx * 4 + c] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(sum[c]) + m32 / 2) / m32);
        }
      } else {
        for (int c = 0; c < 4; ++c) {
          dst[tx * 4 + c] = static_cast<std::uint8_t>((sum[c] + m / 2) / m);
        }
      }
    }
  }
}

}  // namespace

std::vector<std::uint8_t> downscale(std::span<const std::uint8_t> pixels, Size from, Size to, WorkerPool& pool) {
  const std::uint32_t nw = to.width;
  const std::uint32_t nh = to.height;
  std::vector<std::uint8_t> out(std::size_t{nw} * nh * 4, 0);
  // Past this check nh is at least 1, so band_rows is too and can be divided by.
  if (nw == 0 || nh == 0 || from.width == 0 || from.height == 0) {
    return out;
  }
  std::vector<Span> cols(nw);
  for (std::uint32_t x = 0; x < nw; ++x) {
    cols[x] = box(x, nw, from.width);
  }
  const unsigned workers = std::max(1u, pool.size());
  // Rounded up, so there are never more bands than workers: 10 rows on 8 workers make 5 bands of 2
  // rows.
  const std::uint32_t band_rows = (nh + workers - 1) / workers;
  const std::uint32_t bands = (nh + band_rows - 1) / band_rows;
  // Column sums fit 32 bits unless a box is taller than 2^32 / 255 rows.
  const bool narrow = from.height <= std::numeric_limits<std::uint32_t>::max() / 255;
  pool.run(bands, [&](std::size_t band, unsigned) {
    std::uint32_t first = static_cast<std::uint32_t>(band) * band_rows;
    std::uint32_t last = std::min(first + band_rows, nh);
    if (narrow) {
      downscale_band<std::uint32_t>(pixels, from, to, cols, first, last, out.data());
    } else {
      downscale_band<std::uint64_t>(pixels, from, to, cols, first, last, out.data());
    }
  });
  return out;
}

}  // namespace capture
