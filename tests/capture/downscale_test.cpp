/*
 * Checks the two halves of shrinking a picture: `fit_target` picks the size, or none when nothing
 * is to be done, and `downscale` averages the source pixels that fall into each target pixel. The
 * averages are compared with values worked out by hand or by a plain loop, and across worker pools
 * of different sizes, since splitting the work must not change a byte.
 */
#include <gtest/gtest.h>

#include "capture/downscale.h"
#include "capture/test_util.h"

using namespace capture;

namespace {
// The longer side sits in the high 32 bits and the shorter in the low 32, whichever way the
// picture is turned.
constexpr std::uint64_t box(std::uint32_t longer, std::uint32_t shorter) {
  return (std::uint64_t{longer} << 32) | shorter;
}
}  // namespace

TEST(FitTarget, TurnsTheBoxWithThePictureAndNeverEnlarges) {
  struct Case {
    std::uint64_t fit;
    // The smaller of the two scales wins: for 2560x1600 in 1920x1080 they are 0.75 and 0.675, so
    // the result is 1728x1080.
    std::uint32_t w, h;
    std::optional<Size> expected;
  } cases[] = {
      {box(1920, 1080), 3840, 2160, Size{1920, 1080}},   // landscape, scale 0.5
      {box(1920, 1080), 2160, 3840, Size{1080, 1920}},   // portrait: the box turns too
      {box(1920, 1080), 2560, 1600, Size{1728, 1080}},   // height decides
      {box(2400, 1080), 3840, 2160, Size{1920, 1080}},
      {box(1920, 1080), 1920, 1080, std::nullopt},       // already inside
      {box(1920, 1080), 1280, 720, std::nullopt},        // never enlarged
      {0, 3840, 2160, std::nullopt},                     // no box
      {box(1920, 0), 3840, 2160, std::nullopt},          // a zero half
      {box(0, 1080), 3840, 2160, std::nullopt},
      {box(1920, 1080), 100000, 10, Size{1920, 1}},      // rounds to 0: still 1 pixel
      {box(1920, 1080), 10, 100000, Size{1, 1920}},
      {box(1920, 1080), 0, 1080, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = fit_target(c.fit, c.w, c.h);
    // Presence is compared first, so a missing or unwanted size fails here and neither optional is
    // read while empty.
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.w << "x" << c.h;
    if (got && c.expected) {
      EXPECT_EQ(got->width, c.expected->width) << c.w << "x" << c.h;
      EXPECT_EQ(got->height, c.expected->height) << c.w << "x" << c.h;
    }
  }
}

TEST(Downscale, RoundedMeanOfEachBoxAlphaIncluded) {
  // 5 x 3 into 2 x 2: columns [0,2) [2,5), rows [0,1) [1,3).
  std::vector<std::uint8_t> px(5 * 3 * 4);
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) {
      std::uint8_t* p = px.data() + (y * 5 + x) * 4;
      p[0] = static_cast<std::uint8_t>(10 * x + y);  // varies in both directions
      // Only the last column is set, so the right-hand boxes must spread one bright column over
      // three.
      p[1] = static_cast<std::uint8_t>(x == 4 ? 255 : 0);
      p[2] = 7;
      p[3] = static_cast<std::uint8_t>(y == 0 ? 0 : 255);
    }
  }
  WorkerPool pool(2);
  auto out = downscale(px, {5, 3}, {2, 2}, pool);
  ASSERT_EQ(out.size(), 2u * 2 * 4);
  auto at = [&](int x, int y, int c) { return int(out[(y * 2 + x) * 4 + c]); };
  EXPECT_EQ(at(0, 0, 0), 5);    // (0 + 10 + 1) / 2
  EXPECT_EQ(at(1, 0, 0), 30);   // (20 + 30 + 40 + 1) / 3
  EXPECT_EQ(at(0, 1, 0), 7);    // (1+11+2+12 + 2) / 4 = 28 / 4
  EXPECT_EQ(at(1, 1, 0), 32);   // (21+31+41+22+32+42 + 3) / 6 = 192 / 6
  EXPECT_EQ(at(1, 0, 1), 85);   // (255 + 1) / 3
  EXPECT_EQ(at(1, 1, 1), 85);   // (510 + 3) / 6
  EXPECT_EQ(at(0, 0, 2), 7);
  EXPECT_EQ(at(0, 0, 3), 0);
  EXPECT_EQ(at(1, 1, 3), 255);
}

// The bands are an inner matter of the pool: one worker, eight and none must give equal bytes. The
// sizes cover uneven boxes, fewer target rows than workers, a single pixel, and a height that
// stays as it is.
TEST(Downscale, SameResultOnAnyNumberOfBands) {
  auto px = capture_test::busy_picture(333, 211);
  WorkerPool one(1);
  WorkerPool eight(8);
  WorkerPool none(0);
  for (Size to : {Size{100, 70}, Size{333, 3}, Size{1, 1}, Size{17, 211}}) {
    auto a = downscale(px, {333, 211}, to, one);
    auto b = downscale(px, {333, 211}, to, eight);  // 3 rows: fewer bands than workers
    auto c = downscale(px, {333, 211}, to, none);
    EXPECT_EQ(a, b) << to.width << "x" << to.height;
    EXPECT_EQ(a, c) << to.width << "x" << to.height;
  }
}

TEST(Downscale, HugeBoxDoesNotOverflow) {
  // 4200 x 4200 into one pixel: 17.6 million samples of 255 add up past 2^32.
  std::vector<std::uint8_t> px(std::size_t{4200} * 4200 * 4, 255);
  WorkerPool pool(4);
  // The sum is 17,640,000 * 255 = 4,498,200,000, past the 32-bit limit of 4,294,967,296. A wrapped
  // sum would give a mean of about 12 instead of 255.
  auto out = downscale(px, {4200, 4200}, {1, 1}, pool);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{255, 255, 255, 255}));
}

TEST(Downscale, HalvingAveragesEachTwoByTwoBlock) {
  std::vector<std::uint8_t> px(8 * 4 * 4);
  for (std::size_t i = 0; i < px.size(); ++i) {
    // The values wrap at 256, so neighbours differ strongly. In the first block, channel 1 holds
    // 7, 35, 231 and 3 (259 wrapped), which add up to 276 and average 69.
    px[i] = static_cast<std::uint8_t>(i * 7);
  }
  WorkerPool pool(3);
  auto out = downscale(px, {8, 4}, {4, 2}, pool);
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      for (int c = 0; c < 4; ++c) {
        auto v = [&](std::uint32_t sx, std::uint32_t sy) { return int(px[(sy * 8 + sx) * 4 + c]); };
        int sum = v(2 * x, 2 * y) + v(2 * x + 1, 2 * y) + v(2 * x, 2 * y + 1) + v(2 * x + 1, 2 * y + 1);
        EXPECT_EQ(int(out[(y * 4 + x) * 4 + c]), (sum + 2) / 4);
      }
    }
  }
}
