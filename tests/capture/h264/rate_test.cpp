/*
 * Checks the arithmetic that turns a frame rate and an optional kilobit setting into encoder
 * settings. Tables pair inputs with worked results, and loops feed them to the functions under
 * test. The edges matter most: zero, text that is not a plain number, and products too large for
 * 32 bits, which have to stop at 4294967295.
 */
#include "capture/h264/rate.h"

#include <gtest/gtest.h>

#include <array>

namespace capture::h264 {
namespace {

using namespace std::chrono_literals;

TEST(Rate, FormulaAndKeyframeIntervalByFrameRate) {
  struct Case {
    std::uint32_t fps;
    std::uint32_t bit_rate;
    std::uint32_t gop;
    std::chrono::nanoseconds interval;
  };
  // Without a setting the rate is 8 Mbit/s up to 60 fps and 2 Mbit/s more for each further 30 fps
  // listed; the GOP is an hour of frames, 30 x 3600 = 108000.
  const std::array<Case, 6> cases{{
      {0, 8'000'000, 3600, 1s},  // 0 is 1 for the interval and GOP, 60 for the rate
      {1, 8'000'000, 3600, 1s},
      {30, 8'000'000, 108'000, 33'333'333ns},
      {60, 8'000'000, 216'000, 16'666'666ns},
      {90, 10'000'000, 324'000, 11'111'111ns},
      {120, 12'000'000, 432'000, 8'333'333ns},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    auto s = rate_settings(c.fps, nullptr);
    EXPECT_EQ(s.fps1, std::max(c.fps, 1u));
    EXPECT_EQ(s.bit_rate, c.bit_rate);
    EXPECT_EQ(s.keyframe_interval, c.gop);
    // 1 s / 30 is not a whole number of nanoseconds, so rounding either way passes.
    EXPECT_NEAR(static_cast<double>(s.interval.count()), static_cast<double>(c.interval.count()), 1.0);
  }
}

TEST(Rate, KbpsVariable) {
  struct Case {
    const char* value;
    std::uint32_t bit_rate;
  };
  const std::array<Case, 12> cases{{
      {"+6000", 6'000'000},
      {"6000", 6'000'000},
      {"0", 0},
      {"-6000", 8'000'000},
      {"6k", 8'000'000},
      {"", 8'000'000},
      {"+", 8'000'000},
      {" 6000", 8'000'000},
      {"99999999999", 8'000'000},  // over 32 bits: not a number of kilobits
      {"\xff\xfe", 8'000'000},
      {"4294967", 4'294'967'000u},
      {"4294968", 4'294'967'295u},  // clamped, not wrapped
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // 8000000 is the default at 60 fps, so that result means the text was refused; "0" is accepted
    // and stays 0.
    EXPECT_EQ(rate_settings(60, c.value).bit_rate, c.bit_rate);
  }
  EXPECT_EQ(rate_settings(60, "4294967295").bit_rate, 4'294'967'295u);
}

TEST(Rate, HugeFrameRatesClampInsteadOfWrapping) {
  // 4000000000 x 3600 needs 44 bits.
  auto s = rate_settings(4'000'000'000u, nullptr);
  EXPECT_EQ(s.keyframe_interval, 4'294'967'295u);
  EXPECT_EQ(s.bit_rate, 4'294'967'295u);
}

TEST(Rate, TheReceiversLimitLowersTheCeilingNeverRaisesIt) {
  struct Case {
    std::uint32_t ceiling, limit, rate;
  };
  const Case cases[] = {
      {8'000'000, 0, 8'000'000},          // no word from the receivers
      {8'000'000, 1'500'000, 1'500'000},  // a weak link
      {8'000'000, 20'000'000, 8'000'000},  // QUILLMAR_H264_KBPS stays the ceiling
      {0, 1'500'000, 0},                  // no rate control at all: nothing to lower
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_bit_rate(c.ceiling, c.limit), c.rate) << c.ceiling << " " << c.limit;
  }
  EXPECT_EQ(vbv_buffer_bits(8'000'000), 800'000u);  // 100 ms of the rate
  EXPECT_EQ(vbv_buffer_bits(4'294'967'295u), 429'496'729u);
  // A tenth of one bit would truncate to 0, so the result is held at 1.
  EXPECT_EQ(vbv_buffer_bits(1), 1u);
}

}  // namespace
}  // namespace capture::h264
