/*
 * Checks the conversion of RGBA or BGRA pictures to NV12 (a luma plane, then interleaved half-size
 * chroma) and the marking of unchanged macroblocks. Most cases build a picture in memory, run it
 * through convert() into a tightly packed buffer and read samples back by pixel position.
 * Whole-picture conversion is held against fixed values and the integer formula. Partial and
 * banded updates are then compared with whole conversions or a single update, so they rest on the
 * earlier tests.
 */
#include "capture/h264/nv12.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace capture::h264 {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// One flat colour in either byte order; `c` is given as red, green, blue and swapped here for
// BGRA, so both orders must convert to the same result.
EncInput solid(std::uint32_t w, std::uint32_t h, Rgb c, bool bgra) {
  auto px = std::make_shared<rt::Buffer>(std::vector<std::uint8_t>(input_bytes(w, h)));
  for (std::size_t i = 0; i < px->size(); i += 4) {
    (*px)[i] = bgra ? c.b : c.r;
    (*px)[i + 1] = c.g;
    (*px)[i + 2] = bgra ? c.r : c.b;
    (*px)[i + 3] = 0x5a;  // alpha is ignored
  }
  return EncInput{px, w, h, bgra};
}

// Planes without padding: w * h luma bytes, then h / 2 rows of Cb,Cr pairs, each row also w bytes
// long. The accessors take full-picture coordinates, so the four pixels of a 2 x 2 block read the
// same pair. In a 4 x 4 picture, pixel (3, 2) has Cb at 16 + 4 + 2 = 22 and Cr at 23.
struct Nv12 {
  std::vector<std::uint8_t> bytes;
  std::uint32_t w, h;
  std::uint8_t y(std::uint32_t x, std::uint32_t yy) const { return bytes[yy * w + x]; }
  std::uint8_t cb(std::uint32_t x, std::uint32_t yy) const { return bytes[w * h + (yy / 2) * w + (x & ~1u)]; }
  std::uint8_t cr(std::uint32_t x, std::uint32_t yy) const { return bytes[w * h + (yy / 2) * w + (x & ~1u) + 1]; }
};

// Rounds both sides down to even, as 4:2:0 chroma needs whole 2 x 2 blocks: 5 x 3 becomes 4 x 2 in
// 12 bytes. The 0xee fill lies above the luma maximum of 235, so a luma byte left unwritten cannot
// pass for a converted one.
Nv12 convert(const EncInput& in) {
  Nv12 out{std::vector<std::uint8_t>(std::size_t{in.width & ~1u} * (in.height & ~1u) * 3 / 2, 0xee),
           in.width & ~1u, in.height & ~1u};
  to_nv12(in, out.w, out.h, Nv12Planes{out.bytes.data(), out.w, out.bytes.data() + out.w * out.h, out.w});
  return out;
}

struct ColourCase {
  const char* name;
  Rgb rgb;
  std::uint8_t y, cb, cr;
};

// Luma is the integer formula exactly; chroma may be one step off it (the
// vector kernels round the block's mean and their own fixed point).
TEST(Nv12, KnownColoursInBothByteOrders) {
  // Red needs the arithmetic shift: -9562 >> 8 is -38 (Cb 90), not -37.
  const std::array<ColourCase, 5> cases{{
      {"white", {255, 255, 255}, 235, 128, 128},
      {"black", {0, 0, 0}, 16, 128, 128},
      {"red", {255, 0, 0}, 82, 90, 240},
      {"green", {0, 255, 0}, 144, 54, 34},
      {"blue", {0, 0, 255}, 41, 240, 110},
  }};
  for (const auto& c : cases) {
    for (bool bgra : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bgra ? " bgra" : " rgba"));
      auto out = convert(solid(4, 4, c.rgb, bgra));
      for (std::uint32_t yy = 0; yy < 4; ++yy) {
        for (std::uint32_t x = 0; x < 4; ++x) {
          EXPECT_EQ(out.y(x, yy), c.y);
          EXPECT_NEAR(out.cb(x, yy), c.cb, 1);
          EXPECT_NEAR(out.cr(x, yy), c.cr, 1);
        }
      }
    }
  }
}

// Every pixel of a picture of noise in both byte orders: luma exactly
// (66 R + 129 G + 25 B + 128) / 256 + 16, chroma within one step of the
// BT.601 integers at the 2 x 2 block's mean, and everything in video range.
TEST(Nv12, NoiseConvertsWithinOneStepOfTheIntegerFormula) {
  const std::uint32_t w = 66, h = 34;  // not a multiple of any vector's width
  for (bool bgra : {false, true}) {
    SCOPED_TRACE(bgra ? "bgra" : "rgba");
    auto px = std::make_shared<rt::Buffer>(std::vector<std::uint8_t>(input_bytes(w, h)));
    // A fixed seed gives the same noise on every run. Bits 16 to 23 are taken because the low bits
    // of such a generator repeat after short cycles.
    std::uint32_t seed = 7;
    for (auto& b : *px) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(seed >> 16);
    }
    const EncInput in{px, w, h, bgra};
    auto out = convert(in);
    // Undoes the byte order, so the expected values below are worked out once for both.
    auto rgb = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = px->data() + (std::size_t{y} * w + x) * 4;
      return bgra ? Rgb{p[2], p[1], p[0]} : Rgb{p[0], p[1], p[2]};
    };
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const Rgb c = rgb(x, y);
        ASSERT_EQ(out.y(x, y), ((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16) << x << "," << y;
      }
    }
    // Both sides are even, so x + 1 and y + 1 stay inside the picture for every block.
    for (std::uint32_t y = 0; y < h; y += 2) {
      for (std::uint32_t x = 0; x < w; x += 2) {
        double r = 0, g = 0, b = 0;
        for (auto [dx, dy] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 1u}, {1u, 1u}}) {
          const Rgb c = rgb(x + dx, y + dy);
          r += c.r / 4.0;
          g += c.g / 4.0;
          b += c.b / 4.0;
        }
        const double cb = (-38 * r - 74 * g + 112 * b) / 256 + 128;
        const double cr = (112 * r - 94 * g - 18 * b) / 256 + 128;
        // The expected value is not rounded, so the tolerance is one step plus half a step for
        // rounding: 127.4 accepts 126, 127 and 128.
        ASSERT_NEAR(out.cb(x, y), cb, 1.5) << x << "," << y;
        ASSERT_NEAR(out.cr(x, y), cr, 1.5) << x << "," << y;
        ASSERT_GE(out.cb(x, y), 16);
        ASSERT_LE(out.cr(x, y), 240);
      }
    }
  }
}

TEST(Nv12, OddLastColumnAndRowAreLeftOut) {
  // 5 x 3 black with a white last column and row: the 4 x 2 result is all black.
  auto in = solid(5, 3, {0, 0, 0}, false);
  // The cast is allowed because solid() made the buffer as a non-const object; only the picture's
  // pointer sees it as const.
  auto& px = const_cast<rt::Buffer&>(*in.pixels);
  for (std::uint32_t yy = 0; yy < 3; ++yy) {
    for (std::uint32_t x = 0; x < 5; ++x) {
      if (x == 4 || yy == 2) {
        // Source rows stay 5 pixels long although 4 are converted. Stepping by 4 would start row 1
        // at the white pixel (4, 0) and show up in the luma.
        std::size_t o = (yy * 5 + x) * 4;
        px[o] = px[o + 1] = px[o + 2] = 255;
      }
    }
  }
  auto out = convert(in);
  ASSERT_EQ(out.w, 4u);
  ASSERT_EQ(out.h, 2u);
  // The first 4 x 2 bytes are the luma plane. White and black share the chroma value 128, so it is
  // luma that tells them apart.
  for (auto b : std::vector<std::uint8_t>(out.bytes.begin(), out.bytes.begin() + 8)) {
    EXPECT_EQ(b, 16);
  }
  EXPECT_EQ(out.cb(0, 0), 128);
  EXPECT_EQ(out.cb(2, 0), 128);
}

TEST(Nv12, RowsGoAtThePlanesOwnStride) {
  auto in = solid(4, 2, {255, 255, 255}, false);
  // Rows of 8 bytes hold 4 samples each; the zeros after them must survive, so a write that runs
  // past the picture's width is caught.
  std::vector<std::uint8_t> y(2 * 8, 0), uv(8, 0);
  to_nv12(in, 4, 2, Nv12Planes{y.data(), 8, uv.data(), 8});
  EXPECT_EQ(y, (std::vector<std::uint8_t>{235, 235, 235, 235, 0, 0, 0, 0, 235, 235, 235, 235, 0, 0, 0, 0}));
  EXPECT_EQ(uv, (std::vector<std::uint8_t>{128, 128, 128, 128, 0, 0, 0, 0}));
}

// A changed part is converted over the last picture's planes: inside it
// (widened to even edges, cut at the picture) as the new picture, outside as
// the old one.
TEST(Nv12, APartIsConvertedWhereItChangedAndNowhereElse) {
  const std::uint32_t w = 12, h = 10;
  // Edges widen to even because a chroma pair belongs to a whole 2 x 2 block. {3, 1, 2, 4} spans
  // columns 3 to 4 and rows 1 to 4, which widens to columns 2 to 5 and rows 0 to 5: {2, 0, 4, 6}.
  struct Case {
    const char* what;
    Rect part;
    Rect widened;  // what must show the new picture
  } cases[] = {
      {"inside, even edges", {2, 4, 4, 2}, {2, 4, 4, 2}},
      {"odd edges", {3, 1, 2, 4}, {2, 0, 4, 6}},
      {"one pixel", {7, 7, 1, 1}, {6, 6, 2, 2}},
      {"past the right and bottom", {9, 7, 10, 10}, {8, 6, 4, 4}},
      {"outside", {20, 20, 2, 2}, {0, 0, 0, 0}},
      {"empty", {4, 4, 0, 0}, {0, 0, 0, 0}},
  };
  for (bool bgra : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (bgra ? " bgra" : " rgba"));
      // The two colours differ clearly in Y, Cb and Cr, so a sample taken from the wrong picture
      // shows in whichever plane it lies.
      const auto old_pic = convert(solid(w, h, {10, 200, 30}, bgra));
      const auto new_pic = convert(solid(w, h, {250, 20, 100}, bgra));
      Nv12 out = old_pic;
      to_nv12_part(solid(w, h, {250, 20, 100}, bgra), w, h, c.part,
                   Nv12Planes{out.bytes.data(), w, out.bytes.data() + w * h, w});
      for (std::uint32_t yy = 0; yy < h; ++yy) {
        for (std::uint32_t x = 0; x < w; ++x) {
          // A widened rectangle of zero size contains no pixel, so those cases demand that the old
          // picture stays untouched.
          const bool in = x >= c.widened.x && x < c.widened.x + c.widened.width && yy >= c.widened.y &&
                          yy < c.widened.y + c.widened.height;
          const Nv12& want = in ? new_pic : old_pic;
          ASSERT_EQ(out.y(x, yy), want.y(x, yy)) << x << "," << yy;
          ASSERT_EQ(out.cb(x, yy), want.cb(x, yy)) << x << "," << yy;
          ASSERT_EQ(out.cr(x, yy), want.cr(x, yy)) << x << "," << yy;
        }
      }
    }
  }
}

// Bands converted one by one (as side by side) give what one update gives:
// changed rectangles with odd edges that cross bands and overlap, and the
// whole picture; the bands cover every row once, each starting on an even row.
TEST(Nv12, BandsTogetherConvertWhatOneUpdateConverts) {
  const std::uint32_t w = 66, h = 46;
  auto px = std::make_shared<rt::Buffer>(std::vector<std::uint8_t>(input_bytes(w, h)));
  std::uint32_t seed = 11;
  for (auto& b : *px) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  EncInput in{px, w, h, true};
  in.changed = std::vector<Rect>{{3, 1, 20, 17}, {10, 9, 40, 30}, {60, 40, 10, 10}, {0, 45, 66, 1}};
  const auto before = convert(solid(w, h, {10, 200, 30}, true));
  for (bool kept : {true, false}) {
    // The reference: one update over the old planes. With `kept` false the planes count as holding
    // nothing usable and the whole picture is converted.
    Nv12 one = before;
    update_nv12(in, w, h, kept, Nv12Planes{one.bytes.data(), w, one.bytes.data() + w * h, w});
    // Zero must still yield one band, and 100 is more than the 23 row pairs of 46 rows can fill.
    for (unsigned n : {0u, 1u, 2u, 3u, 4u, 7u, 100u}) {
      SCOPED_TRACE(std::to_string(n) + (kept ? " bands, changed rectangles" : " bands, whole"));
      const auto bands = row_bands(h, n);
      ASSERT_FALSE(bands.empty());
      EXPECT_LE(bands.size(), std::max(n, 1u));
      EXPECT_EQ(bands.front().first, 0u);
      EXPECT_EQ(bands.back().second, h);
      for (std::size_t i = 0; i < bands.size(); ++i) {
        // Two luma rows share one chroma row; a band starting on an odd row would write the same
        // chroma row as its neighbour.
        EXPECT_EQ(bands[i].first % 2, 0u);
        EXPECT_LT(bands[i].first, bands[i].second);
        if (i > 0) {
          EXPECT_EQ(bands[i].first, bands[i - 1].second);
        }
      }
      Nv12 banded = before;
      for (const auto& band : bands) {
        // Each band gets the planes of the whole picture and picks its own rows, so the pointers
        // are not moved from band to band.
        update_nv12_rows(in, w, h, kept, band, Nv12Planes{banded.bytes.data(), w, banded.bytes.data() + w * h, w});
      }
      EXPECT_EQ(banded.bytes, one.bytes);
    }
  }
}

// One byte per 16 x 16 block, row by row: 1 for untouched, 0 for touched. Sizes round up, so 40 x
// 20 also has 3 x 2 blocks. {15, 15, 2, 2} covers pixels 15 and 16 both ways and so clears blocks
// 0, 1, 3 and 4. The huge rectangle's sides fit in 32 unsigned bits but not in a signed int, and
// it must be cut at the picture, leaving only block 5 touched.
TEST(Nv12, UnchangedMacroblocks) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::vector<Rect> changed;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"nothing changed", 48, 32, {}, {1, 1, 1, 1, 1, 1}},
      {"one pixel", 48, 32, {{17, 3, 1, 1}}, {1, 0, 1, 1, 1, 1}},
      {"across a block edge", 48, 32, {{15, 15, 2, 2}}, {0, 0, 1, 0, 0, 1}},
      {"empty rectangle", 48, 32, {{5, 5, 0, 9}}, {1, 1, 1, 1, 1, 1}},
      {"partial edge blocks", 40, 20, {{33, 17, 7, 3}}, {1, 1, 1, 1, 1, 0}},
      {"past the picture", 48, 32, {{40, 20, 4'000'000'000u, 4'000'000'000u}}, {1, 1, 1, 1, 1, 0}},
      {"outside it", 48, 32, {{48, 0, 5, 5}, {0, 32, 5, 5}}, {1, 1, 1, 1, 1, 1}},
      {"two", 48, 32, {{0, 0, 1, 1}, {47, 31, 1, 1}}, {0, 1, 1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unchanged_macroblocks(c.changed, c.w, c.h), c.want);
  }
}

}  // namespace
}  // namespace capture::h264
