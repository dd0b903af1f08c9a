// The mode step the probe calls for both hiDPI rounds: the hiDPI round is a
// macOS feature and says so without touching the display server.
#include <gtest/gtest.h>

#include "platform/fake/fake_vdisplay.h"
#include "vdisplay/macos_backend/virtual_display.h"

namespace fake = platform::fake;
using vdisplay::macos_backend::virtual_display::apply_settings;

namespace {

std::size_t applies() {
  std::lock_guard lk(fake::vdisplay().mu);
  return fake::vdisplay().applies.size();
}

TEST(ApplySettings, HiDpiIsMacOnlyAndPlainModesReachThePlatform) {
  fake::reset_vdisplay();
  const platform::VirtualOutput out{101, "DUMMY1"};
  auto hidpi = apply_settings(out, 1920, 1080, 60, true);
  ASSERT_FALSE(hidpi.ok());
  EXPECT_EQ(hidpi.error().chain(), "HiDPI モードは macOS 専用です（このプラットフォームにはありません）");
  EXPECT_EQ(applies(), 0u);

  EXPECT_TRUE(apply_settings(out, 1920, 1080, 60, false).ok());
  EXPECT_EQ(applies(), 1u);

  {
    std::lock_guard lk(fake::vdisplay().mu);
    fake::vdisplay().apply_errors.push_back("no such mode");
  }
  auto refused = apply_settings(out, 844, 390, 60, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain(), "applySettings(844x390@60) に失敗しました: no such mode");
  fake::reset_vdisplay();
}

}  // namespace
