/*
 * Checks the parallel JPEG encoder against a plain single encode of the same pixels. A picture is
 * cut into stripes of whole MCU rows, the stripes are encoded on a worker pool, and their scans
 * are joined with restart markers into one file; the tests read the markers back and compare the
 * decoded pixels. Others cover the stripe plan, the header walk, refused input, the choice of
 * thread count and the pool itself. Where only one stripe results, the output has to equal the
 * single encode byte for byte.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "capture/jpeg.h"
#include "capture/test_util.h"

using namespace capture;
using capture_test::busy_picture;
using capture_test::decode;

namespace {

// The restart markers found after the scan header, in order (entropy-coded
// data has every FF byte stuffed, so FF D0..D7 there are always markers).
std::vector<int> restart_markers(const Bytes& jpeg) {
  // Stays empty when there is no scan header, just as for a scan without restarts; the loop bound
  // keeps the two-byte look-ahead inside the data.
  std::vector<int> out;
  auto sos = find_jpeg_marker(jpeg, 0xda);
  if (!sos) {
    return out;
  }
  for (std::size_t i = *sos + 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] >= 0xd0 && jpeg[i + 1] <= 0xd7) {
      out.push_back(jpeg[i + 1] - 0xd0);
    }
  }
  return out;
}

// The height in the baseline frame header: after FF C0 come two length bytes and one precision
// byte, so it sits at offsets 5 and 6, high byte first. 1080 is stored as 04 38. Gives -1 without
// such a header.
int frame_lines(const Bytes& jpeg) {
  auto sof = find_jpeg_marker(jpeg, 0xc0);
  return sof ? (jpeg[*sof + 5] << 8) | jpeg[*sof + 6] : -1;
}

// MCUs between restart markers, from the DRI segment: FF DD, two length bytes, then the value at
// offsets 4 and 5. No segment gives nullopt, which differs from a stored 0.
std::optional<int> restart_interval(const Bytes& jpeg) {
  auto dri = find_jpeg_marker(jpeg, 0xdd);
  if (!dri) {
    return std::nullopt;
  }
  return (jpeg[*dri + 4] << 8) | jpeg[*dri + 5];
}

}  // namespace

// One picture size and thread count with the stripes and restart interval they have to give. The
// interval counts 16 x 16 MCUs: 1920 wide is 120 a row, so stripes of 9 MCU rows give 1080.
struct StitchCase {
  std::uint16_t width;
  std::uint16_t height;
  unsigned threads;
  std::uint32_t stripes;
  int interval;
};

// googletest finds this by argument lookup and prints it for a failing case instead of the
// struct's raw bytes.
void PrintTo(const StitchCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << " on " << c.threads << " threads";
}

class Stitched : public ::testing::TestWithParam<StitchCase> {};

TEST_P(Stitched, DecodesPixelIdenticalToOneEncode) {
  const auto c = GetParam();
  auto px = busy_picture(c.width, c.height, c.width);
  JpegEncoder enc(c.threads);
  auto striped = encode_jpeg_parallel(enc, px, c.width, c.height, PixelOrder::Rgba);
  ASSERT_TRUE(striped.ok()) << striped.error().chain();
  auto whole = encode_jpeg_single(px, c.width, c.height, PixelOrder::Rgba);
  ASSERT_TRUE(whole.ok()) << whole.error().chain();

  // The header has to describe the whole picture: a stripe's own header would hold only the
  // stripe's height, and an interval that disagrees with the markers would misplace the MCUs after
  // them.
  EXPECT_EQ(restart_interval(*striped), c.interval);
  EXPECT_EQ(frame_lines(*striped), c.height);
  std::vector<int> expected;
  // A marker stands between stripes, so there is one fewer than stripes, numbered modulo 8: 15
  // stripes give 0 to 7, then 0 to 5.
  for (std::uint32_t i = 1; i < c.stripes; ++i) {
    expected.push_back(static_cast<int>((i - 1) % 8));
  }
  EXPECT_EQ(restart_markers(*striped), expected);

  auto a = decode(*striped);
  auto b = decode(*whole);
  ASSERT_TRUE(a.clean);
  ASSERT_TRUE(b.clean);
  EXPECT_EQ(a.width, c.width);
  EXPECT_EQ(a.height, c.height);
  // Pixels are compared, not bytes, since the striped file has restart markers and a DRI segment
  // that the single encode lacks.
  EXPECT_TRUE(a.rgb == b.rgb) << "stitched picture decodes differently";
}

INSTANTIATE_TEST_SUITE_P(Pictures, Stitched,
                         ::testing::Values(StitchCase{1920, 1080, 8, 8, 9 * 120},     // last stripe 72 rows
                                           StitchCase{1921, 1081, 8, 8, 9 * 121},     // partial MCUs at both edges
                                           StitchCase{2560, 1600, 16, 15, 7 * 160},   // RST0 again after RST7
                                           StitchCase{64, 17, 8, 2, 4},               // one row in the last stripe
                                           StitchCase{640, 480, 3, 3, 10 * 40}));

TEST(Stitch, OneThreadOrOneStripeIsOneEncodeWithoutRestarts) {
  struct Case {
    // One thread, or a height of at most 16 rows: a single MCU row cannot be split, however many
    // threads there are.
    std::uint16_t w, h;
    unsigned threads;
  } cases[] = {{1920, 1080, 1}, {640, 16, 8}, {640, 1, 8}, {33, 9, 16}};
  for (const auto& c : cases) {
    auto px = busy_picture(c.w, c.h);
    JpegEncoder enc(c.threads);
    auto out = encode_jpeg_parallel(enc, px, c.w, c.h, PixelOrder::Rgba);
    ASSERT_TRUE(out.ok()) << out.error().chain();
    EXPECT_FALSE(find_jpeg_marker(*out, 0xdd)) << c.w << "x" << c.h << " threads " << c.threads;
    auto whole = encode_jpeg_single(px, c.w, c.h, PixelOrder::Rgba);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*out, *whole);
  }
}

// Stripe height is the MCU rows shared among the threads, rounded up: 1080 rows are 68 MCU rows,
// over 16 threads 4.25, so 5, or 80 pixel rows. That makes 14 stripes, fewer than the threads.
TEST(Stitch, PlanOfStripes) {
  struct Case {
    std::uint16_t w, h;
    unsigned t;
    std::uint32_t rows, stripes;
    std::uint64_t interval;
  } cases[] = {
      {1920, 1080, 8, 144, 8, 1080},
      {1920, 1080, 16, 80, 14, 600},
      {1920, 16, 8, 16, 1, 120},          // a single stripe: encoded whole
      {64, 17, 8, 16, 2, 4},
      {65535, 512, 2, 256, 2, 65536},     // interval over 16 bits: encoded whole
  };
  for (const auto& c : cases) {
    auto p = plan_stripes(c.w, c.h, c.t);
    EXPECT_EQ(p.stripe_rows, c.rows) << c.w << "x" << c.h << "/" << c.t;
    EXPECT_EQ(p.stripes, c.stripes) << c.w << "x" << c.h << "/" << c.t;
    EXPECT_EQ(p.restart_interval, c.interval) << c.w << "x" << c.h << "/" << c.t;
  }
}

TEST(Stitch, GivesUpOnStripesWithoutTheExpectedSegments) {
  auto px = busy_picture(64, 32);
  auto good = encode_jpeg_single(px, 64, 16, PixelOrder::Rgba);
  ASSERT_TRUE(good.ok());
  // Cuts the two bytes of the EOI marker, which ends every complete JPEG.
  Bytes no_eoi(good->begin(), good->end() - 2);
  Bytes garbage = {0xff, 0xd8, 0x12, 0x34, 0x56, 0x78, 0x9a};
  std::vector<Bytes> bad1 = {*good, no_eoi};
  std::vector<Bytes> bad2 = {garbage, *good};
  std::vector<Bytes> bad3 = {*good, garbage};
  // A bad stripe has to fail the whole join, whether it comes first or last. The 4 is the restart
  // interval: 64 pixels are 4 MCUs, and a 16-row stripe is one row of them.
  EXPECT_FALSE(stitch_stripes(bad1, 32, 4));
  EXPECT_FALSE(stitch_stripes(bad2, 32, 4));
  EXPECT_FALSE(stitch_stripes(bad3, 32, 4));
  std::vector<Bytes> fine = {*good, *good};
  auto stitched = stitch_stripes(fine, 32, 4);
  ASSERT_TRUE(stitched);
  auto d = decode(*stitched);
  EXPECT_TRUE(d.clean);
  // Each input says 16 rows; the joined header has to say 32.
  EXPECT_EQ(d.height, 32);
}

TEST(JpegMarker, WalksHeaderSegmentsOnly) {
  auto px = busy_picture(32, 32);
  auto jpeg = encode_jpeg_single(px, 32, 32, PixelOrder::Rgba);
  ASSERT_TRUE(jpeg.ok());
  auto sof = find_jpeg_marker(*jpeg, 0xc0);
  auto sos = find_jpeg_marker(*jpeg, 0xda);
  ASSERT_TRUE(sof);
  ASSERT_TRUE(sos);
  EXPECT_LT(*sof, *sos);
  // The offset returned is that of the FF byte, with the marker code right after it.
  EXPECT_EQ((*jpeg)[*sos + 1], 0xda);
  EXPECT_FALSE(find_jpeg_marker(*jpeg, 0xd9));  // EOI lies after the scan: never found
  EXPECT_FALSE(find_jpeg_marker(*jpeg, 0xdd));

  // The marker is there, but its two-byte length is cut short.
  Bytes tiny = {0xff, 0xd8, 0xff, 0xc0, 0x00};
  EXPECT_FALSE(find_jpeg_marker(tiny, 0xc0));
  // C0 is present, but the byte at the first segment's place is not FF, so the walk has to stop
  // rather than search on.
  Bytes not_segments = {0xff, 0xd8, 0x00, 0xc0, 0x00, 0x04, 0x00, 0x00};
  EXPECT_FALSE(find_jpeg_marker(not_segments, 0xc0));
  Bytes truncated = {0xff, 0xd8, 0xff, 0xe0, 0x40, 0x00, 0x00, 0x00};  // segment runs past the end
  EXPECT_FALSE(find_jpeg_marker(truncated, 0xc0));
}

TEST(Jpeg, BgraAndRgbaOfTheSameColoursGiveTheSameJpeg) {
  auto rgba = busy_picture(200, 100);
  auto bgra = rgba;
  // Swaps red and blue in each four-byte pixel, so both buffers show the same colours.
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    std::swap(bgra[i], bgra[i + 2]);
  }
  JpegEncoder enc(4);
  auto a = encode_jpeg_parallel(enc, rgba, 200, 100, PixelOrder::Rgba);
  auto b = encode_jpeg_parallel(enc, bgra, 200, 100, PixelOrder::Bgra);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
}

// Bad sizes and short buffers have to come back as error values with the exact text, not as
// exceptions or a process exit, libjpeg's own refusal included.
TEST(Jpeg, EncodeJobRefusesWhatTheEncoderCannotTake) {
  JpegEncoder enc(4);
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
    const char* chain;
  } cases[] = {
      {70000, 1, 70000 * 4, "capture: width が u16 の範囲を超えている: 70000 does not fit in 16 bits"},
      {1, 65536, 65536 * 4, "capture: height が u16 の範囲を超えている: 65536 does not fit in 16 bits"},
      {0, 10, 0, "jpeg encode: empty picture 0x10"},
      {64, 64, 64 * 63 * 4, "jpeg encode: 16128 bytes of pixels for a 64x64 picture (need 16384)"},
      // Fits 16 bits, but libjpeg stops at 65500: still an error value.
      {65535, 2, 65535 * 2 * 4, "jpeg encode: Maximum supported image dimension is 65500 pixels"},
  };
  for (const auto& c : cases) {
    RawFrame f;
    f.width = c.w;
    f.height = c.h;
    f.pixels = std::make_shared<const rt::Buffer>(std::vector<std::uint8_t>(c.bytes, 0x80));
    auto r = encode_frame(enc, std::move(f));
    ASSERT_FALSE(r.ok()) << c.w << "x" << c.h;
    EXPECT_EQ(r.error().chain(), c.chain);
  }
  // 65500 is the widest picture libjpeg takes, so the limit itself has to pass.
  RawFrame ok;
  ok.width = 65500;
  ok.height = 2;
  ok.pixels = std::make_shared<const rt::Buffer>(std::vector<std::uint8_t>(std::size_t{65500} * 2 * 4, 0x40));
  auto r = encode_frame(enc, std::move(ok));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(decode(**r).width, 65500);
}

// A number is held to 1 to 16. Anything unparsable counts as unset and gives the processor count,
// held to 1 to 8. So 2^64 - 1 still parses and becomes 16, while 2^64 overflows and falls back to
// 8.
TEST(EncodeThreads, FromTheVariableOrTheProcessorCount) {
  struct Case {
    std::optional<std::string_view> env;
    unsigned processors;
    unsigned expected;
  } cases[] = {
      {"+4", 12, 4},
      {"4", 12, 4},
      {"-4", 12, 8},
      {"4x", 12, 8},
      {"", 12, 8},
      {" 4", 12, 8},
      {"++4", 12, 8},
      {"+", 12, 8},
      {"18446744073709551616", 12, 8},  // 2^64
      {"18446744073709551615", 12, 16},
      {"0", 12, 1},
      {"1", 12, 1},
      {"16", 12, 16},
      {"17", 12, 16},
      {"64", 12, 16},
      {std::nullopt, 12, 8},
      {std::nullopt, 3, 3},
      {std::nullopt, 0, 1},
      {"bad", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_threads_from(c.env, c.processors), c.expected)
        << (c.env ? std::string(*c.env) : std::string("(unset)")) << " with " << c.processors << " processors";
  }
}

TEST(WorkerPool, RunsEveryJobOnceAndPassesFailuresOn) {
  WorkerPool pool(4);
  ASSERT_EQ(pool.size(), 4u);
  for (int round = 0; round < 50; ++round) {
    // Atomic because several workers write here. The vector dies with the round, so run must not
    // return before all nine jobs have ended.
    std::vector<std::atomic<int>> hits(9);
    pool.run(hits.size(), [&](std::size_t i, unsigned worker) {
      ASSERT_LT(worker, 4u);
      hits[i]++;
    });
    for (auto& h : hits) {
      ASSERT_EQ(h.load(), 1);
    }
  }
  // The exception is thrown inside a job, yet has to reach the caller of run.
  EXPECT_THROW(pool.run(3, [](std::size_t i, unsigned) {
    if (i == 1) {
      throw std::runtime_error("boom");
    }
  }),
               std::runtime_error);
  std::atomic<int> ran = 0;
  pool.run(2, [&](std::size_t, unsigned) { ++ran; });  // still usable after a failure
  EXPECT_EQ(ran.load(), 2);

  // A pool of size 0 still does the work: jobs run one at a time as worker 0, in index order, so a
  // plain vector can record them.
  WorkerPool none(0);
  std::vector<std::size_t> order;
  none.run(3, [&](std::size_t i, unsigned worker) {
    EXPECT_EQ(worker, 0u);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}
