#include "capture/h264/av_encoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "capture/h264/encode_thread.h"
#include "capture/h264/pacing.h"
#include "h264_support.h"
#include "support/log_capture.h"

namespace capture::h264 {
namespace {

using testing::Decoder;
using testing::moving_picture;
using testing::nal_types;
using testing::solid_picture;
using testing::starts_with_start_code;

EncoderParams params(std::uint32_t w, std::uint32_t h) { return EncoderParams{w, h, 60, 2'000'000, 216'000, 2}; }

TEST(AvEncoder, ThreeHundredSamplesDecodeWithKeyframesExactlyWhereAsked) {
  auto enc = AvEncoder::create_x264(params(320, 240));
  ASSERT_TRUE(enc.ok()) << enc.error().chain();
  EXPECT_EQ(enc->name(), "libx264");
  Decoder dec;
  ASSERT_TRUE(dec.ok());
  int decoded = 0;
  for (std::uint32_t n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    const bool want_key = n % 50 == 0;
    auto au = enc->encode(moving_picture(320, 240, n, n % 2 == 1), want_key);
    ASSERT_TRUE(au.ok()) << au.error().chain();
    ASSERT_FALSE(au->empty());  // one access unit out per picture in
    ASSERT_TRUE(starts_with_start_code(*au));
    auto types = nal_types(*au);
    const bool key = contains_idr(*au);
    EXPECT_EQ(key, want_key);
    if (key) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[0], 7);
      EXPECT_EQ(types[1], 8);
    } else {
      EXPECT_EQ(std::set<int>(types.begin(), types.end()), std::set<int>{1});
    }
    auto pics = dec.decode(*au);
    ASSERT_TRUE(pics.ok()) << pics.error().chain();
    ASSERT_EQ(pics->size(), 1u);  // no reordering delay
    EXPECT_EQ((*pics)[0].width, 320);
    EXPECT_EQ((*pics)[0].height, 240);
    EXPECT_EQ((*pics)[0].key, want_key);
    decoded += static_cast<int>(pics->size());
  }
  EXPECT_EQ(decoded, 300);
}

TEST(AvEncoder, ConstrainedBaselineStream) {
  auto enc = AvEncoder::create_x264(params(64, 64));
  ASSERT_TRUE(enc.ok());
  auto au = enc->encode(moving_picture(64, 64, 0), true);
  ASSERT_TRUE(au.ok());
  ASSERT_GT(au->size(), 8u);
  const auto& d = *au;
  EXPECT_EQ(d[4] & 0x1f, 7);
  EXPECT_EQ(d[5], 66);            // profile_idc Baseline
  EXPECT_NE(d[6] & 0x40, 0);      // constraint_set1: constrained
}

TEST(AvEncoder, ColoursSurviveTheCodec) {
  struct Case {
    std::uint8_t r, g, b, y;
  };
  for (auto c : {Case{255, 255, 255, 235}, Case{0, 0, 0, 16}, Case{255, 0, 0, 82}}) {
    auto enc = AvEncoder::create_x264(params(64, 64));
    ASSERT_TRUE(enc.ok());
    Decoder dec;
    auto au = enc->encode(solid_picture(64, 64, c.r, c.g, c.b), true);
    ASSERT_TRUE(au.ok());
    auto pics = dec.decode(*au);
    ASSERT_TRUE(pics.ok());
    ASSERT_EQ(pics->size(), 1u);
    EXPECT_NEAR((*pics)[0].centre_luma, c.y, 2);
  }
}

// Once a picture was encoded, only what changed is taken from the next: a
// picture told unchanged decodes as the last one, a changed part as the new.
TEST(AvEncoder, OnlyTheChangedPartIsTakenFromTheNextPicture) {
  auto enc = AvEncoder::create_x264(params(64, 64));
  ASSERT_TRUE(enc.ok());
  Decoder dec;
  auto centre_after = [&](EncInput in) {
    auto au = enc->encode(in, false);
    EXPECT_TRUE(au.ok());
    auto pics = dec.decode(*au);
    EXPECT_TRUE(pics.ok() && pics->size() == 1u);
    return pics.ok() && !pics->empty() ? (*pics)[0].centre_luma : 0;
  };
  EXPECT_NEAR(centre_after(solid_picture(64, 64, 0, 0, 0)), 16, 2);
  EncInput white = solid_picture(64, 64, 255, 255, 255);
  white.changed = std::vector<Rect>{};
  EXPECT_NEAR(centre_after(white), 16, 2) << "told unchanged, yet taken";
  white.changed = std::vector<Rect>{{0, 0, 8, 8}};
  EXPECT_NEAR(centre_after(white), 16, 2) << "a corner changed, yet the centre taken";
  white.changed = std::vector<Rect>{{24, 24, 16, 16}};
  EXPECT_NEAR(centre_after(white), 235, 4);
  EncInput black = solid_picture(64, 64, 0, 0, 0);
  EXPECT_NEAR(centre_after(black), 16, 4) << "no changes told: the whole picture";
}

TEST(AvEncoder, ShortPixelBufferIsAnErrorNotARead) {
  auto enc = AvEncoder::create_x264(params(64, 64));
  ASSERT_TRUE(enc.ok());
  EncInput in = moving_picture(64, 64, 0);
  in.pixels = std::make_shared<const std::vector<std::uint8_t>>(64 * 64 * 4 - 1);
  EXPECT_FALSE(enc->encode(in, false).ok());
  in.pixels = nullptr;
  EXPECT_FALSE(enc->encode(in, false).ok());
}

TEST(AvEncoder, ImpossibleSizeFailsToOpen) {
  auto enc = AvEncoder::create_x264(EncoderParams{0, 0, 60, 1'000'000, 30, 1});
  ASSERT_FALSE(enc.ok());
  EXPECT_NE(enc.error().message.find("avcodec_open2"), std::string::npos) << enc.error().message;
}

TEST(AvEncoder, WithoutARenderNodeTheSoftwareEncoderIsUsed) {
  bool node = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    node = node || e.path().filename().string().starts_with("renderD");
  }
  auto enc = AvEncoder::create(params(64, 64));
  ASSERT_TRUE(enc.ok());
  if (node) {
    GTEST_SKIP() << "this machine has a render node";
  }
  EXPECT_EQ(enc->name(), "libx264");
  auto hw = AvEncoder::create_vaapi(params(64, 64));
  ASSERT_FALSE(hw.ok());
  EXPECT_EQ(hw.error().message, "VA-API のレンダーノードがありません");
}

// encode_one: the session follows the even-rounded size and every new session
// starts with a keyframe; a request makes the next sample a keyframe.
TEST(EncodeOne, SizeChangesAndKeyframeRequests) {
  Shared shared;
  shared.keyframe_requested = false;
  EncodeState state{rate_settings(60, nullptr), std::nullopt};
  Decoder dec;
  auto step = [&](const EncInput& in) {
    auto r = encode_one(state, in, shared);
    EXPECT_TRUE(r.ok()) << r.error().chain();
    auto pics = dec.decode(r->data);
    EXPECT_TRUE(pics.ok()) << pics.error().chain();
    EXPECT_EQ(pics->size(), 1u);
    return std::pair{contains_idr(r->data), pics->empty() ? testing::DecodedPicture{} : (*pics)[0]};
  };

  auto [k1, p1] = step(moving_picture(1921, 1081, 0));
  EXPECT_TRUE(k1);  // new session
  EXPECT_EQ(p1.width, 1920);
  EXPECT_EQ(p1.height, 1080);
  EXPECT_FALSE(step(moving_picture(1920, 1080, 1)).first);  // same even size, same session

  shared.keyframe_requested = true;
  EXPECT_TRUE(step(moving_picture(1920, 1080, 2)).first);
  EXPECT_FALSE(shared.keyframe_requested.load());  // taken by the encode
  EXPECT_FALSE(step(moving_picture(1920, 1080, 3)).first);

  auto [k2, p2] = step(moving_picture(1281, 720, 4));
  EXPECT_TRUE(k2);
  EXPECT_EQ(p2.width, 1280);
  EXPECT_EQ(p2.height, 720);
  EXPECT_EQ(state.backend->encoder.width(), 1280u);
  EXPECT_FALSE(step(moving_picture(1280, 720, 5)).first);
}

// A hardware encoder that does not open, or opens and then fails on its first
// picture (one made for a larger size than the pictures), gives way to libx264
// once, with one log line, and that picture still comes out; without any
// hardware libx264 serves silently.
TEST(EncodeOne, AFailingHardwareEncoderGivesWayToLibx264Once) {
  testsupport::LogCapture log;
  struct Case {
    const char* name;
    HardwareOpener opener;
    const char* line;  // the one log line, or none
  } cases[] = {
      {"fails to open", [](const EncoderParams&) -> std::optional<rt::Result<AvEncoder>> {
         return rt::Result<AvEncoder>(rt::Error("vaDriverInit failed"));
       },
       "ハードウェアの H.264 エンコーダーを開けないので libx264 を使います: vaDriverInit failed"},
      {"fails while encoding", [](const EncoderParams& p) -> std::optional<rt::Result<AvEncoder>> {
         return AvEncoder::create_x264(EncoderParams{p.width + 2, p.height + 2, p.fps, p.bit_rate, 0, 1});
       },
       "のエンコードに失敗したので libx264 に切り替えます"},
      {"no hardware", [](const EncoderParams&) -> std::optional<rt::Result<AvEncoder>> { return std::nullopt; },
       nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = log.text();
    Shared shared;
    int opened = 0;
    EncodeState state{rate_settings(60, nullptr), std::nullopt};
    state.open_hardware = [&](const EncoderParams& p) {
      ++opened;
      return c.opener(p);
    };
    Decoder dec;
    for (int i = 0; i < 3; ++i) {
      auto r = encode_one(state, moving_picture(i < 2 ? 320 : 160, i < 2 ? 240 : 120, i), shared);
      ASSERT_TRUE(r.ok()) << r.error().chain();
      auto pics = dec.decode(r->data);
      ASSERT_TRUE(pics.ok()) << pics.error().chain();
      EXPECT_EQ(pics->size(), 1u);
      EXPECT_EQ(contains_idr(r->data), i != 1);  // the first of each size
      EXPECT_EQ(state.backend->encoder.name(), "libx264");
      EXPECT_FALSE(state.backend->hardware);
    }
    // After a failure never tried again this session, not even for the new size.
    EXPECT_EQ(opened, c.line != nullptr ? 1 : 2);
    const std::string lines = log.text().substr(before.size());
    if (c.line == nullptr) {
      EXPECT_EQ(lines.find("libx264 を使います"), std::string::npos) << lines;
      EXPECT_EQ(lines.find("に切り替えます"), std::string::npos) << lines;
    } else {
      std::size_t n = 0;
      for (auto p = lines.find(c.line); p != std::string::npos; p = lines.find(c.line, p + 1)) {
        ++n;
      }
      EXPECT_EQ(n, 1u) << lines;
    }
  }
}

TEST(EncodeOne, FailureLeavesNoSession) {
  Shared shared;
  EncodeState state{rate_settings(60, nullptr), std::nullopt};
  auto bad = encode_one(state, EncInput{nullptr, 0, 0, false}, shared);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(state.backend);
  EXPECT_FALSE(shared.keyframe_requested.load());  // the thread sets it again on failure
}

}  // namespace
}  // namespace capture::h264
