#include "capture/h264/x264_encoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "capture/h264/encode_thread.h"
#include "capture/h264/hardware.h"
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
using testing::text_picture;

EncoderParams params(std::uint32_t w, std::uint32_t h) { return EncoderParams{w, h, 60, 2'000'000, 216'000, 2}; }

// One picture through both steps.
rt::Result<std::vector<std::uint8_t>> encode(PictureEncoder& enc, const EncInput& in, bool keyframe) {
  if (auto taken = enc.take(in); !taken) {
    return std::move(taken).error();
  }
  return enc.encode(keyframe);
}

// The luma at the centre of the one picture `in` decodes as (0 when it does not).
int centre_luma_after(PictureEncoder& enc, Decoder& dec, const EncInput& in) {
  auto au = encode(enc, in, false);
  EXPECT_TRUE(au.ok());
  if (!au.ok()) {
    return 0;
  }
  auto pics = dec.decode(*au);
  EXPECT_TRUE(pics.ok() && pics->size() == 1u);
  return pics.ok() && !pics->empty() ? (*pics)[0].centre_luma : 0;
}

std::unique_ptr<X264Encoder> x264(const EncoderParams& p) {
  auto enc = X264Encoder::create(p);
  EXPECT_TRUE(enc.ok()) << enc.error().chain();
  return enc.ok() ? std::move(*enc) : nullptr;
}

TEST(X264Encoder, ThreeHundredSamplesDecodeWithKeyframesExactlyWhereAsked) {
  auto enc = x264(params(320, 240));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->name(), "libx264");
  Decoder dec;
  ASSERT_TRUE(dec.ok());
  int decoded = 0;
  for (std::uint32_t n = 0; n < 300; ++n) {
    SCOPED_TRACE(n);
    const bool want_key = n % 50 == 0;
    auto au = encode(*enc, moving_picture(320, 240, n, n % 2 == 1), want_key);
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

TEST(X264Encoder, ConstrainedBaselineStream) {
  auto enc = x264(params(64, 64));
  ASSERT_TRUE(enc);
  auto au = encode(*enc, moving_picture(64, 64, 0), true);
  ASSERT_TRUE(au.ok());
  ASSERT_GT(au->size(), 8u);
  const auto& d = *au;
  EXPECT_EQ(d[4] & 0x1f, 7);
  EXPECT_EQ(d[5], 66);            // profile_idc Baseline
  EXPECT_NE(d[6] & 0x40, 0);      // constraint_set1: constrained
}

TEST(X264Encoder, ColoursSurviveTheCodec) {
  struct Case {
    std::uint8_t r, g, b, y;
  };
  for (auto c : {Case{255, 255, 255, 235}, Case{0, 0, 0, 16}, Case{255, 0, 0, 82}}) {
    auto enc = x264(params(64, 64));
    ASSERT_TRUE(enc);
    Decoder dec;
    auto au = encode(*enc, solid_picture(64, 64, c.r, c.g, c.b), true);
    ASSERT_TRUE(au.ok());
    auto pics = dec.decode(*au);
    ASSERT_TRUE(pics.ok());
    ASSERT_EQ(pics->size(), 1u);
    EXPECT_NEAR((*pics)[0].centre_luma, c.y, 2);
  }
}

// Once a picture was encoded, only what changed is taken from the next: a
// picture told unchanged decodes as the last one, a changed part as the new.
TEST(X264Encoder, OnlyTheChangedPartIsTakenFromTheNextPicture) {
  auto enc = x264(params(64, 64));
  ASSERT_TRUE(enc);
  Decoder dec;
  auto centre_after = [&](const EncInput& in) { return centre_luma_after(*enc, dec, in); };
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

// The same for a change large enough to be converted in bands side by side
// (two threads): the band that holds the centre takes it only where told.
TEST(X264Encoder, ALargeChangeConvertedInBandsIsTakenOnlyWhereItChanged) {
  constexpr std::uint32_t w = 1280, h = 720;
  auto enc = x264(EncoderParams{w, h, 60, 2'000'000, 216'000, 2});
  ASSERT_TRUE(enc);
  Decoder dec;
  auto centre_after = [&](const EncInput& in) { return centre_luma_after(*enc, dec, in); };
  EXPECT_NEAR(centre_after(solid_picture(w, h, 0, 0, 0)), 16, 2);
  EncInput white = solid_picture(w, h, 255, 255, 255);
  white.changed = std::vector<Rect>{{0, 0, w, 300}, {0, 421, w, 299}};
  ASSERT_GE(std::uint64_t{w} * 599, BANDED_FROM_PIXELS);
  EXPECT_NEAR(centre_after(white), 16, 2) << "above and below changed, yet the centre taken";
  white.changed = std::vector<Rect>{{241, 161, 799, 399}};
  EXPECT_NEAR(centre_after(white), 235, 4);
}

// The changed macroblocks are told to libx264 with each picture: what lies
// outside them decodes as the picture before (skipped, not coded again), the
// changed blocks as the new picture, and a small change costs a small
// fraction of the same picture told as changed anywhere.
TEST(X264Encoder, AChangeOfAFewMacroblocksCodesOnlyThem) {
  constexpr std::uint32_t W = 320, H = 240;
  struct Run {
    std::vector<testing::DecodedPicture> pictures;
    std::size_t last_bytes = 0;
  };
  auto run = [&](bool tell_changes) {
    Run r;
    auto enc = x264(params(W, H));
    Decoder dec;
    EncInput first = moving_picture(W, H, 0);
    EncInput second = moving_picture(W, H, 9);  // differs everywhere
    if (tell_changes) {
      second.changed = std::vector<Rect>{{100, 50, 20, 10}};  // macroblocks 6-7 x 3-3
    }
    for (const EncInput* in : {&first, &second}) {
      auto au = encode(*enc, *in, in == &first);
      EXPECT_TRUE(au.ok());
      auto pics = dec.decode(*au);
      EXPECT_TRUE(pics.ok() && pics->size() == 1u);
      if (pics.ok() && pics->size() == 1u) {
        r.pictures.push_back((*pics)[0]);
      }
      r.last_bytes = au->size();
    }
    return r;
  };
  const Run told = run(true);
  const Run whole = run(false);
  ASSERT_EQ(told.pictures.size(), 2u);
  ASSERT_EQ(whole.pictures.size(), 2u);
  const auto& before = told.pictures[0].luma;
  const auto& after = told.pictures[1].luma;
  // libx264 may still code an unchanged block again where its reference was
  // coded coarser than this picture is (it refines it): a few, never most.
  std::set<std::uint32_t> coded_again;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      const bool inside = x >= 96 && x < 128 && y >= 48 && y < 64;
      if (!inside && after[y * W + x] != before[y * W + x]) {
        coded_again.insert(y / 16 * (W / 16) + x / 16);
      }
    }
  }
  EXPECT_LE(coded_again.size(), 300u / 10) << "unchanged macroblocks were coded again";
  // Inside, the new picture (as the encoder that saw all of it decodes it).
  const auto& reference = whole.pictures[1].luma;
  double diff = 0;
  for (std::uint32_t y = 50; y < 60; ++y) {
    for (std::uint32_t x = 100; x < 120; ++x) {
      diff += std::abs(int{after[y * W + x]} - int{reference[y * W + x]});
    }
  }
  EXPECT_LT(diff / 200, 12.0) << "the changed part is not the new picture";
  EXPECT_LT(told.last_bytes * 5, whole.last_bytes) << told.last_bytes << " against " << whole.last_bytes;
}

// Two pictures taken before one encode: the blocks either of them changed are
// coded, none is skipped as unchanged.
TEST(X264Encoder, ChangesOfPicturesTakenBetweenEncodesAddUp) {
  auto enc = x264(params(64, 64));
  ASSERT_TRUE(enc);
  Decoder dec;
  auto decoded = [&](bool keyframe) {
    auto au = enc->encode(keyframe);
    EXPECT_TRUE(au.ok());
    auto pics = dec.decode(*au);
    EXPECT_TRUE(pics.ok() && pics->size() == 1u);
    return pics.ok() && pics->size() == 1u ? (*pics)[0] : testing::DecodedPicture{};
  };
  ASSERT_TRUE(enc->take(solid_picture(64, 64, 0, 0, 0)).ok());
  decoded(true);
  EncInput white = solid_picture(64, 64, 255, 255, 255);
  white.changed = std::vector<Rect>{{0, 0, 16, 16}};
  ASSERT_TRUE(enc->take(white).ok());
  white.changed = std::vector<Rect>{{48, 48, 16, 16}};
  ASSERT_TRUE(enc->take(white).ok());
  const auto pic = decoded(false);
  ASSERT_EQ(pic.luma.size(), 64u * 64u);
  EXPECT_NEAR(pic.luma[8 * 64 + 8], 235, 6) << "the first picture's change was skipped";
  EXPECT_NEAR(pic.luma[56 * 64 + 56], 235, 6) << "the second picture's change was skipped";
  EXPECT_NEAR(pic.luma[32 * 64 + 32], 16, 6);
}

// One picture never floods the link: a keyframe of a whole screen of text is
// squeezed into the VBV buffer of the rate, also after the rate was lowered
// while the encoder runs, and the rate itself follows.
TEST(X264Encoder, KeyframesStayUnderTheVbvCapOfTheRateTheyAreMadeAt) {
  struct Case {
    std::uint32_t open_rate;
    std::uint32_t rate;  // set while running (the same: no change)
  };
  const Case cases[] = {
      {8'000'000, 8'000'000}, {2'000'000, 2'000'000}, {8'000'000, 2'000'000}, {8'000'000, 1'000'000},
      {1'000'000, 4'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} -> {}", c.open_rate, c.rate));
    auto enc = x264(EncoderParams{1920, 1080, 60, c.open_rate, 216'000, 2});
    ASSERT_TRUE(enc);
    ASSERT_TRUE(encode(*enc, text_picture(1920, 1080), true).ok());
    ASSERT_TRUE(enc->set_bit_rate(c.rate));
    std::size_t moving_bytes = 0;
    for (std::uint32_t n = 1; n <= 30; ++n) {
      auto au = encode(*enc, text_picture(1920, 1080, n), n % 10 == 0);
      ASSERT_TRUE(au.ok()) << au.error().chain();
      EXPECT_EQ(contains_idr(*au), n % 10 == 0);
      EXPECT_LE(au->size() * 8, vbv_buffer_bits(c.rate)) << "picture " << n;
      moving_bytes += au->size();
    }
    // Half a second of text moving by a pixel a picture: the rate holds (what
    // the buffer held at the change may drain on top).
    EXPECT_LE(moving_bytes * 8, c.rate / 2 + vbv_buffer_bits(std::max(c.open_rate, c.rate)));
  }
}

TEST(X264Encoder, WithoutARateItsRateCannotBeSet) {
  auto enc = x264(EncoderParams{64, 64, 60, 0, 216'000, 1});
  ASSERT_TRUE(enc);
  EXPECT_FALSE(enc->set_bit_rate(1'000'000));
  ASSERT_TRUE(encode(*enc, moving_picture(64, 64, 0), true).ok());
}

TEST(X264Encoder, ShortPixelBufferIsAnErrorNotARead) {
  auto enc = x264(params(64, 64));
  ASSERT_TRUE(enc);
  EncInput in = moving_picture(64, 64, 0);
  in.pixels = std::make_shared<const rt::Buffer>(std::vector<std::uint8_t>(64 * 64 * 4 - 1));
  EXPECT_FALSE(encode(*enc, in, false).ok());
  in.pixels = nullptr;
  EXPECT_FALSE(encode(*enc, in, false).ok());
}

TEST(X264Encoder, ImpossibleSizeFailsToOpen) {
  for (auto [w, h] : {std::pair{0u, 0u}, {64u, 0u}, {0u, 64u}, {63u, 64u}, {64u, 63u}}) {
    auto enc = X264Encoder::create(EncoderParams{w, h, 60, 1'000'000, 30, 1});
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().message, fmt::format("libx264 cannot encode {}x{} (4:2:0 needs even sides)", w, h));
  }
}

TEST(HardwareEncoder, WithoutARenderNodeThereIsNone) {
  bool node = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
    node = node || e.path().filename().string().starts_with("renderD");
  }
  if (node) {
    GTEST_SKIP() << "this machine has a render node";
  }
  EXPECT_FALSE(open_vaapi(params(64, 64)).has_value()) << "the module is not even loaded";
  // The module itself loads (it brings all it calls) and says why it has no encoder.
  auto module = hardware_module();
  ASSERT_TRUE(module.ok()) << module.error().chain();
  auto hw = (*module)->open(params(64, 64));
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
  EXPECT_EQ(state.backend->encoder->width(), 1280u);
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
      {"fails to open", [](const EncoderParams&) -> std::optional<rt::Result<PictureEncoderPtr>> {
         return rt::Result<PictureEncoderPtr>(rt::Error("vaDriverInit failed"));
       },
       "ハードウェアの H.264 エンコーダーを開けないので libx264 を使います: vaDriverInit failed"},
      {"fails while encoding", [](const EncoderParams& p) -> std::optional<rt::Result<PictureEncoderPtr>> {
         auto larger = X264Encoder::create(EncoderParams{p.width + 2, p.height + 2, p.fps, p.bit_rate, 0, 1});
         if (!larger) {
           return rt::Result<PictureEncoderPtr>(std::move(larger).error());
         }
         return rt::Result<PictureEncoderPtr>(std::move(*larger));
       },
       "のエンコードに失敗したので libx264 に切り替えます"},
      {"no hardware", [](const EncoderParams&) -> std::optional<rt::Result<PictureEncoderPtr>> { return std::nullopt; },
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
      EXPECT_EQ(state.backend->encoder->name(), "libx264");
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

// The receivers' limit lowers the session's rate from the next picture on
// and is let go again; the ceiling (QUILLMAR_H264_KBPS) is never passed.
TEST(EncodeOne, RunsAtTheCeilingLoweredToTheReceiversLimit) {
  Shared shared;
  EncodeState state{rate_settings(60, "3000"), std::nullopt};
  struct Case {
    std::uint32_t limit;
    std::uint32_t rate;
  };
  const Case cases[] = {{0, 3'000'000}, {1'000'000, 1'000'000}, {500'000, 500'000}, {9'000'000, 3'000'000},
                        {2'500'000, 2'500'000}, {0, 3'000'000}};
  for (std::uint32_t n = 0; const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    shared.bit_rate_limit = c.limit;
    auto r = encode_one(state, moving_picture(64, 64, n++), shared);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    ASSERT_TRUE(state.backend);
    EXPECT_EQ(state.backend->bit_rate, c.rate);
  }
  // A new session opens at the limit of the moment.
  shared.bit_rate_limit = 700'000;
  ASSERT_TRUE(encode_one(state, moving_picture(128, 64, 0), shared).ok());
  EXPECT_EQ(state.backend->bit_rate, 700'000u);
}

// A hardware encoder keeps the rate it opened with (libavcodec's VA-API
// encoder cannot change it while it runs): it is opened anew at the
// receivers' limit once that is far off, a keyframe each time, but not for
// a small step nor again before REOPEN_GAP has passed.
TEST(EncodeOne, AnEncoderThatKeepsItsRateIsOpenedAnewWhenTheLimitIsFarOff) {
  // libx264 standing in for the hardware encoder, refusing a new rate as it does.
  class KeepsItsRate : public PictureEncoder {
   public:
    explicit KeepsItsRate(std::unique_ptr<X264Encoder> inner)
        : PictureEncoder("h264_vaapi", inner->width(), inner->height()), inner_(std::move(inner)) {}
    rt::Result<void> take(const EncInput& in) override { return inner_->take(in); }
    rt::Result<std::vector<std::uint8_t>> encode(bool keyframe) override { return inner_->encode(keyframe); }

   private:
    std::unique_ptr<X264Encoder> inner_;
  };
  Shared shared;
  EncodeState state{rate_settings(60, "8000"), std::nullopt};
  std::vector<std::uint32_t> opened_at;
  state.open_hardware = [&](const EncoderParams& p) -> std::optional<rt::Result<PictureEncoderPtr>> {
    opened_at.push_back(p.bit_rate);
    auto x = X264Encoder::create(p);
    if (!x) {
      return rt::Result<PictureEncoderPtr>(std::move(x).error());
    }
    return rt::Result<PictureEncoderPtr>(std::make_unique<KeepsItsRate>(std::move(*x)));
  };
  struct Case {
    std::uint32_t limit;
    bool long_open;  // the session has run for REOPEN_GAP
    std::uint32_t opens_at;  // 0: the session is kept
  };
  const Case cases[] = {
      {1'500'000, false, 0},          // the first session opens at the limit
      {1'200'000, true, 0},           // a small step: kept
      {6'000'000, true, 6'000'000},   // far off, and the session has run a while
      {1'000'000, false, 0},          // far off, but the session is new
      {1'000'000, true, 1'000'000},
      {0, true, 8'000'000},           // no limit: the ceiling
  };
  Decoder dec;
  for (std::uint32_t n = 0; const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    if (state.backend && c.long_open) {
      state.backend->opened -= REOPEN_GAP;
    }
    const std::size_t before = opened_at.size();
    shared.bit_rate_limit = c.limit;
    auto r = encode_one(state, moving_picture(64, 64, n++), shared);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    ASSERT_TRUE(dec.decode(r->data).ok());
    if (n == 1) {
      continue;
    }
    EXPECT_EQ(opened_at.size() - before, c.opens_at != 0 ? 1u : 0u);
    EXPECT_EQ(contains_idr(r->data), c.opens_at != 0);
    if (c.opens_at != 0) {
      EXPECT_EQ(opened_at.back(), c.opens_at);
    }
  }
  EXPECT_EQ(opened_at.front(), 1'500'000u);
}

TEST(EncodeOne, FailureLeavesNoSession) {
  Shared shared;
  EncodeState state{rate_settings(60, nullptr), std::nullopt};
  auto bad = encode_one(state, EncInput{nullptr, 0, 0, false}, shared);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(state.backend);
  EXPECT_FALSE(shared.keyframe_requested.load());  // the thread sets it again on failure
}

// libx264's threads (one slice each) follow the picture's size, never past
// the processors the program may use nor four.
TEST(X264Encoder, ThreadsFollowThePictureSize) {
  struct Case {
    std::uint32_t w, h;
    unsigned usable;
    int threads;
  };
  const Case cases[] = {
      {1280, 720, 16, 1}, {1920, 1080, 16, 2}, {2560, 1600, 16, 3}, {2732, 2048, 16, 4},
      {3840, 2160, 16, 4}, {2732, 2048, 2, 2}, {1920, 1080, 1, 1},   {64, 64, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_threads_for(c.w, c.h, c.usable), c.threads) << c.w << "x" << c.h << " on " << c.usable;
  }
}

}  // namespace
}  // namespace capture::h264

