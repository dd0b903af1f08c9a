#include "platform/x11/kept_picture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace platform::x11 {
namespace {

// The start of a stream can hold several pictures at once (the encoder opens
// while pictures arrive); once nobody has held them for two seconds, the
// buffers made for that go, and the picture still kept stays whole.
TEST(KeptPicture, BuffersNobodyNeedsAnyMoreAreLetGo) {
  KeptPicture kept;
  auto now = std::chrono::steady_clock::now();
  const std::vector<PictureRect> corner{{0, 0, 2, 2}};
  std::vector<std::shared_ptr<const rt::Buffer>> held;
  for (int i = 0; i < 3; ++i) {
    auto target = kept.next(8, 8, i == 0 ? std::nullopt : std::optional(corner), now).value();
    (*target.pixels)[0] = static_cast<std::uint8_t>(i + 1);
    held.push_back(kept.current());
  }
  std::vector<std::weak_ptr<const rt::Buffer>> made(held.begin(), held.end());
  EXPECT_NE(held[0], held[1]);
  EXPECT_NE(held[1], held[2]);
  held.clear();

  // A picture a second, each taken and let go at once, as by an encoder that keeps up.
  auto alive = [&] {
    int n = 0;
    for (const auto& w : made) {
      n += w.expired() ? 0 : 1;
    }
    return n;
  };
  for (int i = 0; i < 4; ++i) {
    auto target = kept.next(8, 8, corner, now + std::chrono::seconds(i)).value();
    EXPECT_FALSE(target.whole);
    (*target.pixels)[0] = 42;
    (void)kept.current();
    EXPECT_EQ(alive(), i < 2 ? 3 : 1) << "after " << i << " s";
  }
  auto last = kept.current();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)[0], 42);
}

// A buffer held the whole time is never let go by the grabber, nor written.
TEST(KeptPicture, AHeldBufferIsNeitherWrittenNorCountedSpare) {
  KeptPicture kept;
  const std::vector<PictureRect> corner{{0, 0, 2, 2}};
  (*kept.next(8, 8, std::nullopt).value().pixels)[5] = 7;
  auto held = kept.current();
  for (int i = 0; i < 200; ++i) {
    auto target = kept.next(8, 8, corner).value();
    EXPECT_NE(target.pixels, held.get());
    (*target.pixels)[0] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ((*held)[5], 7);
  EXPECT_EQ((*held)[0], 0);
  EXPECT_EQ((*kept.current())[5], 7) << "the kept picture lost what it had outside the changes";
}

}  // namespace
}  // namespace platform::x11

namespace platform::x11 {
namespace {

// A read of whole rows takes each band once: rows of overlapping or touching
// rectangles are joined, whatever their order, and nothing passes the picture.
TEST(RowBands, TheRowsChangesLieInJoinedAndCut) {
  using Bands = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* what;
    std::vector<PictureRect> rects;
    Bands bands;
  };
  const std::vector<Case> cases{
      {"none", {}, {}},
      {"one", {{5, 10, 3, 4}}, {{10, 14}}},
      {"side by side on the same rows", {{0, 10, 3, 4}, {50, 12, 3, 4}}, {{10, 16}}},
      {"touching, out of order", {{0, 20, 1, 5}, {9, 10, 1, 10}}, {{10, 25}}},
      {"apart", {{0, 30, 1, 2}, {0, 10, 1, 2}}, {{10, 12}, {30, 32}}},
      {"past the bottom", {{0, 95, 4, 20}, {0, 120, 4, 4}}, {{95, 100}}},
      {"empty ones", {{0, 10, 0, 5}, {0, 40, 5, 0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(row_bands(c.rects, 100), c.bands);
  }
}

}  // namespace
}  // namespace platform::x11
