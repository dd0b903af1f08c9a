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
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> held;
  for (int i = 0; i < 3; ++i) {
    auto target = kept.next(8, 8, i == 0 ? std::nullopt : std::optional(corner), now);
    (*target.pixels)[0] = static_cast<std::uint8_t>(i + 1);
    held.push_back(kept.current());
  }
  std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> made(held.begin(), held.end());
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
    auto target = kept.next(8, 8, corner, now + std::chrono::seconds(i));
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
  (*kept.next(8, 8, std::nullopt).pixels)[5] = 7;
  auto held = kept.current();
  for (int i = 0; i < 200; ++i) {
    auto target = kept.next(8, 8, corner);
    EXPECT_NE(target.pixels, held.get());
    (*target.pixels)[0] = static_cast<std::uint8_t>(i);
  }
  EXPECT_EQ((*held)[5], 7);
  EXPECT_EQ((*held)[0], 0);
  EXPECT_EQ((*kept.current())[5], 7) << "the kept picture lost what it had outside the changes";
}

}  // namespace
}  // namespace platform::x11
