// The virtual display's state machine against the scripted platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "capture/common/fit_size.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_vdisplay.h"
#include "platform/fake/permissions.h"
#include "vdisplay/macos_backend/vdisplay.h"
#include "vdisplay/macos_backend/virtual_display.h"

using capture::macos_backend::FIT_SIZE;
using vdisplay::macos_backend::VDisplay;
namespace fake = platform::fake;

namespace {

// Each test drives a real VDisplay against scripted fakes. The fakes, FIT_SIZE and the environment
// outlive a test, so SetUp puts them back; otherwise one test's scripted refusals or mirror
// setting would decide the next test's path.
class VDisplayLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::reset_vdisplay();
    // The fit box of a mirror packs height in the upper 32 bits and width in the lower ones; 0
    // means no box.
    FIT_SIZE.store(0);
    unsetenv("QUILLMAR_MAC_DISPLAY");
  }
  void TearDown() override { unsetenv("QUILLMAR_MAC_DISPLAY"); }

  // A secondary monitor first, the primary second: the primary is not index 0.
  static void two_monitors() {
    std::lock_guard lk(fake::state().mu);
    // In list order the side monitor is 0 and the primary 1, so a virtual display added after them
    // gets index 2. Code that took the first monitor for the primary would mirror SIDE and fail
    // the tests below.
    fake::state().monitors = {platform::Monitor{7, "SIDE", -1280, 0, 1280, 1024, false},
                              platform::Monitor{8, "MAIN", 0, 0, 2560, 1440, true}};
  }

  // Returns a copy made under the lock, so a test can index and loop over it after the lock is
  // gone. Each call is a fresh snapshot: one taken before a resize does not show the resize's
  // modes.
  static std::vector<fake::ApplyCall> applies() {
    std::lock_guard lk(fake::vdisplay().mu);
    return fake::vdisplay().applies;
  }
  static std::size_t releases() {
    std::lock_guard lk(fake::vdisplay().mu);
    return fake::vdisplay().releases.size();
  }
  // Queues refusals that later mode sets use up one by one, in order. Once the queue is empty a
  // mode set succeeds, so two answers mean "fail twice, then work". Answers left from an earlier
  // script are replaced.
  static void script_applies(std::initializer_list<std::string> answers) {
    std::lock_guard lk(fake::vdisplay().mu);
    fake::vdisplay().apply_errors.assign(answers.begin(), answers.end());
  }
};

// Unsigned members, so expectations are written with a u suffix, as in make_pair(1u, 1u).
std::pair<std::uint32_t, std::uint32_t> size_of(const fake::ApplyCall& c) { return {c.width, c.height}; }

}  // namespace

// Compares the whole dump, so a new key or a changed order fails here. Before any create the size
// and rate are the constructor's, and the status's mirror and pointer fields do not appear in the
// JSON.
TEST_F(VDisplayLogic, StatusJsonHasExactlyTheSixKeysInOrder) {
  VDisplay vd(1920, 1080, 60);
  auto j = vd.status().to_json();
  EXPECT_EQ(j.dump(), R"({"created":false,"fps":60,"height":1080,"method":"","output":"","width":1920})");
}

TEST_F(VDisplayLogic, CreateMakesAVirtualDisplayRightOfTheMonitors) {
  two_monitors();
  // A stale box from an earlier mirror; create has to clear it, or the new display's picture would
  // be fitted to an old size.
  FIT_SIZE.store(123);
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  EXPECT_TRUE(vd.created);
  EXPECT_EQ(vd.method, "CGVirtualDisplay");
  EXPECT_EQ(vd.output, "Quillmar (displayID=101)");
  EXPECT_EQ(vd.width, 2400);
  EXPECT_EQ(vd.height, 1080);
  EXPECT_EQ(vd.fps, 60u);
  EXPECT_EQ(vd.display_index, 2u);
  EXPECT_EQ(FIT_SIZE.load(), 0u);
  // One entry means the first mode was taken and no further step of the ladder was tried.
  ASSERT_EQ(applies().size(), 1u);
  EXPECT_EQ(applies()[0].refresh, 60);
  ASSERT_TRUE(vd.virtual_display);
  // The limit is set apart from the mode: the longer side is 2400 but the limit is 4096. The tests
  // here agree with the larger of 4096 and the longer side, and a later resize up to that limit
  // keeps the output.
  EXPECT_EQ(vd.virtual_display->max_pixels, 4096u);

  // A second create changes nothing, whatever it asks for.
  ASSERT_TRUE(vd.create(800, 600, 30).ok());
  // With created already true, create reports success and leaves both the fields and the platform
  // alone; only a release makes room for another size.
  EXPECT_EQ(vd.width, 2400);
  EXPECT_EQ(applies().size(), 1u);
}

// The comparison is exact: a capital letter or a trailing space leaves the virtual display in
// force.
TEST_F(VDisplayLogic, MirrorIsChosenOnlyByTheExactWord) {
  struct Case {
    const char* value;
    bool mirror;
  };
  const Case cases[] = {{"mirror", true}, {"Mirror", false}, {"mirror ", false}, {"", false}};
  for (const auto& c : cases) {
    // The cases share one fixture object, so the reset is called by hand. Without it the mode sets
    // of one case would still be in the log when a mirror case expects it to be empty.
    SetUp();
    two_monitors();
    setenv("QUILLMAR_MAC_DISPLAY", c.value, 1);
    VDisplay vd(1920, 1080, 60);
    ASSERT_TRUE(vd.create(2400, 1080, 60).ok()) << c.value;
    EXPECT_EQ(vd.method, c.mirror ? "mirror" : "CGVirtualDisplay") << "'" << c.value << "'";
    if (c.mirror) {
      // A mirror takes its name, index and size from the primary monitor; the 2400x1080 asked for
      // is ignored and no mode is set.
      EXPECT_EQ(vd.output, "MAIN");
      EXPECT_EQ(vd.display_index, 1u);
      EXPECT_EQ(vd.width, 2560);
      EXPECT_EQ(vd.height, 1440);
      EXPECT_TRUE(applies().empty());
    }
  }
}

TEST_F(VDisplayLogic, NoSpareOutputMirrorsThePrimary) {
  two_monitors();
  {
    std::lock_guard lk(fake::vdisplay().mu);
    fake::vdisplay().supported = false;
  }
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 90).ok());
  EXPECT_EQ(vd.method, "mirror");
  EXPECT_EQ(vd.output, "MAIN");
  // The size comes from the monitor, but the rate is still the one asked for.
  EXPECT_EQ(vd.fps, 90u);
  EXPECT_FALSE(vd.virtual_display);
  EXPECT_EQ(vd.current_display_index(), std::optional<std::size_t>(1));
}

// A spare output first, then a connector with nothing plugged in, then the
// grown screen, each where the one before is missing or takes no mode;
// mirroring only where all fail. QUILLMAR_VD_METHOD leaves one way (or both
// outputs). A left-over monitor of ours goes first whichever way is taken.
TEST_F(VDisplayLogic, TheWaysOfMakingTheDisplayInTheirOrder) {
  // An output that refuses everything is tried four times before it is given up, so its name shows
  // up four times in the log.
  const std::vector<std::string> spare_ladder{"DUMMY1", "DUMMY1", "DUMMY1", "DUMMY1"};
  // Takes the first list by value, so joining another output to it leaves spare_ladder as it was
  // for the other cases.
  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    bool spare, spare_refuses, free, free_refuses, can_grow;
    const char* vd_method;  // QUILLMAR_VD_METHOD, or none
    const char* method;
    // The output of every mode set in order, refused ones included; if a display was made, the
    // last entry is the output that carries it.
    std::vector<std::string> applied_on;
  } cases[] = {
      {"spare output", true, false, true, false, true, nullptr, "CGVirtualDisplay", {"DUMMY1"}},
      {"no spare output", false, false, false, false, true, nullptr, "grown-screen", {"QUILLMAR-VD"}},
      {"spare output refuses", true, true, false, false, true, nullptr, "grown-screen",
       then(spare_ladder, {"QUILLMAR-VD"})},
      {"neither", true, true, false, false, false, nullptr, "mirror", spare_ladder},
      {"a free connector", false, false, true, false, true, nullptr, "free-output", {"HDMI-1"}},
      {"spare refuses, the free connector takes it", true, true, true, false, true, nullptr, "free-output",
       then(spare_ladder, {"HDMI-1"})},
      // One try: a driver that will not drive a connector refuses every mode.
      {"the free connector refuses at once", false, false, true, true, true, nullptr, "grown-screen",
       {"HDMI-1", "QUILLMAR-VD"}},
      {"asked for the grown screen", true, false, true, false, true, "grown-screen", "grown-screen", {"QUILLMAR-VD"}},
      {"asked for an output, none takes it", false, false, true, true, true, "output", "mirror", {"HDMI-1"}},
      {"asked for mirroring", true, false, true, false, true, "mirror", "mirror", {}},
      {"a word it does not know: every way", false, false, false, false, true, "Grown", "grown-screen",
       {"QUILLMAR-VD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the call logs and counters, so the releases and the single stale removal checked
    // below belong to this case alone.
    fake::reset();
    fake::reset_vdisplay();
    {
      std::lock_guard lk(fake::vdisplay().mu);
      fake::vdisplay().supported = c.spare;
      fake::vdisplay().spare_refuses = c.spare_refuses;
      fake::vdisplay().free_output = c.free;
      fake::vdisplay().free_refuses = c.free_refuses;
      fake::vdisplay().can_grow = c.can_grow;
    }
    if (c.vd_method != nullptr) {
      setenv("QUILLMAR_VD_METHOD", c.vd_method, 1);
    }
    VDisplay vd(1920, 1080, 60);
    ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
    // A null vd_method stands for an unset variable, so the value must not reach the next case.
    // The fixture clears only QUILLMAR_MAC_DISPLAY.
    unsetenv("QUILLMAR_VD_METHOD");
    EXPECT_EQ(vd.method, c.method);
    std::vector<std::string> on;
    for (const auto& a : applies()) {
      on.push_back(a.output);
    }
    EXPECT_EQ(on, c.applied_on);
    {
      std::lock_guard lk(fake::vdisplay().mu);
      EXPECT_EQ(fake::vdisplay().stale_removals, 1);
      // Every output given up on is released: nothing left lit.
      std::vector<std::string> given_up;
      // The last output is kept only if a virtual display exists; after a mirror all of them were
      // given up. An empty list never reaches on.back(), because the loop body does not run.
      for (const auto& a : on) {
        if (a != on.back() || !vd.virtual_display) {
          given_up.push_back(a);
        }
      }
      // The tries on one output are adjacent, so dropping adjacent repeats is enough: four DUMMY1
      // entries of the ladder become the one release expected.
      given_up.erase(std::unique(given_up.begin(), given_up.end()), given_up.end());
      EXPECT_EQ(fake::vdisplay().releases, given_up);
    }
    if (vd.virtual_display) {
      EXPECT_EQ(vd.width, 2400);
      // The fake desktop has one monitor after a reset, at index 0, so ours is 1 whichever way it
      // was made.
      EXPECT_EQ(vd.display_index, 1u);
      EXPECT_EQ(vd.current_display_index(), std::optional<std::size_t>(1));
    }
  }
}

// A phone larger than the screen can take: its shape kept, even sizes.
TEST(ShrinkToFit, KeepsThePhonesShape) {
  using vdisplay::macos_backend::PixelSize;
  using vdisplay::macos_backend::shrink_to_fit;
  // The side that runs out first sets the scale for both. For 1170x2532 in 3200x1080 that is the
  // height: 1170 * 1080 / 2532 is 499.05, taken down to the even 498.
  struct Case {
    PixelSize want, room, got;
  } cases[] = {
      {{2532, 1170}, {3200, 2880}, {2532, 1170}},  // fits: as asked, odd sides and all
      {{2532, 1170}, {1920, 2880}, {1920, 886}},   // 887.2 down to even
      {{1170, 2532}, {3200, 1080}, {498, 1080}},   // the height runs out first
      {{2732, 2048}, {1366, 8000}, {1366, 1024}},
      {{100000, 1080}, {6000, 4000}, {6000, 64}},
      {{100000, 1}, {6000, 4000}, {6000, 2}},      // never below 2
      {{5, 5}, {1, 1}, {1, 1}},                    // nor past the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.want.width << "x" << c.want.height << " in " << c.room.width << "x"
                                    << c.room.height);
    EXPECT_EQ(shrink_to_fit(c.want.width, c.want.height, c.room.width, c.room.height), c.got);
  }
}

// A failed claim is not passed on to the caller: create still succeeds, mirroring the fake's
// default monitor.
TEST_F(VDisplayLogic, AClaimFailureMirrors) {
  {
    std::lock_guard lk(fake::vdisplay().mu);
    fake::vdisplay().claim_error = "output vanished";
  }
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  EXPECT_EQ(vd.method, "mirror");
  EXPECT_EQ(vd.output, "FAKE0");
}

// Zero and negative input is raised to 1, so the first two tries are 1x1 at 1 Hz. Both are refused
// by the script; the third, 1280x720, finds the queue empty and is taken, and the fields report
// that size instead of the one asked for.
TEST_F(VDisplayLogic, BadSizesTryOneByOneTwiceThenTheFallbackMode) {
  script_applies({"refused", "refused"});
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(0, -5, 0).ok());
  auto a = applies();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(size_of(a[0]), std::make_pair(1u, 1u));
  EXPECT_EQ(size_of(a[1]), std::make_pair(1u, 1u));
  EXPECT_EQ(size_of(a[2]), std::make_pair(1280u, 720u));
  EXPECT_EQ(a[0].refresh, 1);
  EXPECT_EQ(vd.method, "CGVirtualDisplay");
  EXPECT_EQ(vd.width, 1280);
  EXPECT_EQ(vd.height, 720);
  EXPECT_EQ(vd.fps, 1u);  // as applied, not the 0 asked for
  EXPECT_EQ(vd.virtual_display->max_pixels, 4096u);
}

TEST_F(VDisplayLogic, AFailedLadderReleasesTheOutputAndMirrors) {
  // Exactly as many refusals as the ladder has steps. With one fewer the last step would succeed
  // and no mirror would follow.
  script_applies({"a", "b", "c", "last one"});
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  EXPECT_EQ(applies().size(), 4u);
  EXPECT_EQ(releases(), 1u);
  EXPECT_EQ(vd.method, "mirror");
  EXPECT_FALSE(vd.virtual_display);
}

TEST_F(VDisplayLogic, AModeNeverConfirmedTimesOutOnEveryAttempt) {
  {
    std::lock_guard lk(fake::vdisplay().mu);
    // The platform accepts the mode but never reports it as in force, so each try runs into its
    // wait instead of an error.
    fake::vdisplay().confirm = false;
  }
  VDisplay vd(1920, 1080, 60);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(applies().size(), 4u);
  // Measured on the real clock: four waits of at least 1.9 s, so this test takes at least 7.6 s. A
  // lower figure would mean a try gave up without waiting.
  EXPECT_GE(took, std::chrono::milliseconds(4 * 1900));
  EXPECT_EQ(vd.method, "mirror");
}

// 2400 is within the limit of 4096 fixed at create, so the same output gets a new mode: nothing is
// released and the index stays 1.
TEST_F(VDisplayLogic, ResizeWithinTheMaximumReplacesTheMode) {
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  ASSERT_TRUE(vd.apply_resolution(1080, 2400, 120).ok());
  EXPECT_EQ(vd.width, 1080);
  EXPECT_EQ(vd.height, 2400);
  EXPECT_EQ(vd.fps, 120u);
  EXPECT_EQ(releases(), 0u);
  auto list = platform::monitors();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].width, 1080u);
  EXPECT_EQ((*list)[1].height, 2400u);
  EXPECT_EQ(vd.display_index, 1u);
}

TEST_F(VDisplayLogic, AFailedResizeChangesNothing) {
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  // Scripted after create, so it hits the resize. One refusal is enough to fail it, as a resize
  // has no ladder: a second try would find the queue empty and succeed. The fields are written
  // only after the platform agrees.
  script_applies({"no such mode"});
  auto r = vd.apply_resolution(1080, 2400, 30);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().chain().find("no such mode"), std::string::npos);
  EXPECT_EQ(vd.width, 2400);
  EXPECT_EQ(vd.height, 1080);
  EXPECT_EQ(vd.fps, 60u);
  EXPECT_TRUE(vd.virtual_display);
}

// 5000 is more than the limit of 4096 set at create, so the old output is released, which is the
// one release counted, and a new display is made with a limit of 5000.
TEST_F(VDisplayLogic, ResizePastTheMaximumRecreatesTheDisplay) {
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(1920, 1080, 60).ok());
  ASSERT_TRUE(vd.apply_resolution(3000, 5000, 60).ok());
  EXPECT_EQ(releases(), 1u);
  ASSERT_TRUE(vd.virtual_display);
  EXPECT_EQ(vd.virtual_display->max_pixels, 5000u);
  EXPECT_EQ(vd.width, 3000);
  EXPECT_EQ(vd.height, 5000);
  EXPECT_EQ(vd.method, "CGVirtualDisplay");
}

TEST_F(VDisplayLogic, SizesFromOutsideAreClampedToWhatTheServerAllows) {
  {
    std::lock_guard lk(fake::vdisplay().mu);
    // Largest width and height the fake server takes. A request of 100000x1080 is scaled by 6000 /
    // 100000, which gives 6000x64.
    fake::vdisplay().limits = {6000, 4000};
  }
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(100000, 1080, 60).ok());
  auto a = applies();
  ASSERT_FALSE(a.empty());
  for (const auto& c : a) {
    EXPECT_LE(c.width, 6000u);
    EXPECT_LE(c.height, 4000u);
  }
  EXPECT_EQ(vd.width, 6000);
  EXPECT_EQ(vd.virtual_display->max_pixels, 6000u);

  // 1e12 pixels: shrunk before anything is asked for, square as asked.
  ASSERT_TRUE(vd.apply_resolution(1'000'000, 1'000'000, 60).ok());
  // The log still holds the modes of the create, so this checks both calls. The square is bound by
  // the height limit: 4000 / 1,000,000 on both sides gives 4000x4000.
  for (const auto& c : applies()) {
    EXPECT_LE(c.width, 6000u);
    EXPECT_LE(c.height, 4000u);
  }
  EXPECT_EQ(vd.width, 4000);
  EXPECT_EQ(vd.height, 4000);
}

TEST_F(VDisplayLogic, MirrorResizeOnlySetsTheFitBox) {
  setenv("QUILLMAR_MAC_DISPLAY", "mirror", 1);
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(1920, 1080, 60).ok());
  ASSERT_TRUE(vd.apply_resolution(1170, 2532, 120).ok());
  // The cast comes before the shift because shifting a 32-bit int by 32 bits is undefined. Only
  // the fit box and the rate change; the mirrored monitor keeps its own size and no mode is set.
  EXPECT_EQ(FIT_SIZE.load(), (std::uint64_t(2532) << 32) | 1170u);
  EXPECT_EQ(vd.fps, 120u);
  EXPECT_EQ(vd.width, 1920);
  EXPECT_EQ(vd.height, 1080);
  // A zero side is no usable box: the call succeeds and the last box stays.
  ASSERT_TRUE(vd.apply_resolution(0, 800, 60).ok());
  EXPECT_EQ(FIT_SIZE.load(), (std::uint64_t(2532) << 32) | 1170u);
  EXPECT_TRUE(applies().empty());
}

// A resize with nothing set up does not make a virtual display, even though the fake could give
// one. It sets up a mirror and then stores the box in the same call.
TEST_F(VDisplayLogic, ResizeBeforeSetUpMirrors) {
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.apply_resolution(1170, 2532, 60).ok());
  EXPECT_EQ(vd.method, "mirror");
  EXPECT_TRUE(vd.created);
  EXPECT_EQ(FIT_SIZE.load(), (std::uint64_t(2532) << 32) | 1170u);
}

TEST_F(VDisplayLogic, AMissingVirtualDisplayKeepsTheLastIndex) {
  two_monitors();
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  ASSERT_EQ(vd.display_index, 2u);
  {
    std::lock_guard lk(fake::state().mu);
    // Takes away the virtual display, which is last in the list. find_display_index then falls
    // back on the last index it knew, while current_display_index admits there is none; callers
    // that must not capture a wrong monitor need the second.
    fake::state().monitors.pop_back();
  }
  EXPECT_EQ(vd.find_display_index(), 2u);
  EXPECT_EQ(vd.current_display_index(), std::nullopt);
  {
    std::lock_guard lk(fake::state().mu);
    // A list that cannot be read at all is treated like one without our display.
    fake::state().monitors_error = "server gone";
  }
  EXPECT_EQ(vd.find_display_index(), 2u);
  EXPECT_EQ(vd.current_display_index(), std::nullopt);
}

// Only created, method, output and the display itself are reset. Size and index keep their last
// values, so they say nothing about a live display once created is false.
TEST_F(VDisplayLogic, ReleaseReturnsToNotSetUpAndKeepsTheRest) {
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  vd.release();
  EXPECT_EQ(releases(), 1u);
  EXPECT_FALSE(vd.created);
  EXPECT_TRUE(vd.method.empty());
  EXPECT_TRUE(vd.output.empty());
  EXPECT_EQ(vd.width, 2400);
  EXPECT_EQ(vd.display_index, 1u);
  EXPECT_EQ(vd.current_display_index(), std::nullopt);
  EXPECT_EQ(platform::monitors()->size(), 1u);
}

TEST_F(VDisplayLogic, MirroringNeedsAMonitor) {
  setenv("QUILLMAR_MAC_DISPLAY", "mirror", 1);
  {
    std::lock_guard lk(fake::state().mu);
    fake::state().monitors.clear();
  }
  VDisplay vd(1920, 1080, 60);
  auto r = vd.create(1920, 1080, 60);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "キャプチャ可能なディスプレイが見つかりません");
  EXPECT_FALSE(vd.created);
  {
    std::lock_guard lk(fake::state().mu);
    fake::state().monitors_error = "no server";
  }
  // The failed create left created false, so this call really tries again instead of returning
  // early. The platform's own reason must be found in the error chain.
  r = vd.create(1920, 1080, 60);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().chain().find("no server"), std::string::npos);
}

TEST(ModeTimings, MatchTheCvtTable) {
  struct Case {
    std::uint32_t w, h;
    double hz;
    // Width, hsync start, hsync end and total, the same four for the height, then the pixel clock
    // in Hz.
    platform::ModeTimings want;
  };
  // The numbers `cvt W H HZ` prints.
  const Case cases[] = {
      {2400, 1080, 60, {2400, 2552, 2808, 3216, 1080, 1083, 1093, 1120, 216'000'000}},
      {1920, 1080, 60, {1920, 2048, 2248, 2576, 1080, 1083, 1088, 1120, 173'000'000}},
      {1280, 720, 60, {1280, 1344, 1472, 1664, 720, 723, 728, 748, 74'500'000}},
      {1080, 2400, 60, {1080, 1176, 1288, 1496, 2400, 2403, 2413, 2486, 223'000'000}},
      {2560, 1179, 120, {2560, 2776, 3056, 3552, 1179, 1182, 1192, 1266, 539'250'000}},
      // Not a multiple of 8: the width stays, the blanking is that of 2560.
      {2556, 1179, 120, {2556, 2776, 3056, 3552, 1179, 1182, 1192, 1266, 539'250'000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::cvt_timings(c.w, c.h, c.hz), c.want) << c.w << "x" << c.h << "@" << c.hz;
  }
  // Refresh is the clock over both totals: 216,000,000 / (3216 * 1120) is 59.97. It misses 60
  // because the clock goes in steps of 250 kHz.
  EXPECT_NEAR(platform::cvt_timings(2400, 1080, 60).refresh(), 59.97, 0.01);
}

// Zero, negative, NaN and huge input must still give sync pulses in order and non-zero totals.
// 32767x32767 at 480 Hz would need a clock above 5e11 Hz, so the clock is held to 32 bits and the
// refresh drops instead.
TEST(ModeTimings, ExtremeInputsStillGiveAnOrderedMode) {
  const std::tuple<std::uint32_t, std::uint32_t, double> cases[] = {
      {0, 0, 0}, {1, 1, 1}, {100000, 100000, 1e12}, {32767, 32767, 480}, {7, 3, -5}, {640, 480, std::nan("")}};
  for (auto [w, h, hz] : cases) {
    auto t = platform::cvt_timings(w, h, hz);
    EXPECT_GE(t.width, 1u);
    EXPECT_LE(t.width, 32767u);
    EXPECT_LE(t.height, 32767u);
    EXPECT_GE(t.hsync_start, t.width);
    EXPECT_GT(t.hsync_end, t.hsync_start);
    EXPECT_GE(t.htotal, t.hsync_end);
    EXPECT_GT(t.vsync_start, t.height);
    EXPECT_GT(t.vsync_end, t.vsync_start);
    EXPECT_GT(t.vtotal, t.vsync_end);
    EXPECT_GT(t.dot_clock_hz, 0u);
    EXPECT_LE(t.dot_clock_hz, 0xFFFFFFFFu);
    EXPECT_LE(t.refresh(), 480.5);
  }
}

// The unit is the largest one that keeps the number at 1 or more, and trailing zeros go: 12300 µs
// is 12.3ms, 3 s has no decimals. Zero has no such unit and falls to ns.
TEST(ShortDuration, UsesTheLargestFittingUnit) {
  using namespace std::chrono;
  using vdisplay::macos_backend::virtual_display::short_duration;
  EXPECT_EQ(short_duration(microseconds(12300)), "12.3ms");
  EXPECT_EQ(short_duration(milliseconds(1520)), "1.52s");
  EXPECT_EQ(short_duration(seconds(3)), "3s");
  EXPECT_EQ(short_duration(nanoseconds(850'000)), "850µs");
  EXPECT_EQ(short_duration(nanoseconds(0)), "0ns");
}

// Where the user picks the monitor to mirror (a desktop portal without a
// virtual source), the pick is asked for before the display is set up, and
// only when it will mirror; a refused pick fails the mirror with its reason;
// the status says why it is a mirror and why touch cannot reach it.
TEST_F(VDisplayLogic, TheMonitorToMirrorIsPickedFirstAndWhatIsMissingIsSaid) {
  struct Case {
    bool supported;
    const char* mirror_env;
    bool asks;
  } cases[] = {{true, nullptr, false}, {false, nullptr, true}, {true, "mirror", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.supported) + (c.mirror_env ? " mirror" : ""));
    // Sets the grant counter back to zero; the second and third cases each expect exactly one
    // grant.
    fake::reset();
    {
      std::lock_guard lk(fake::vdisplay().mu);
      fake::vdisplay().supported = c.supported;
    }
    {
      std::lock_guard lk(fake::state().mu);
      fake::state().cast_asks = true;
    }
    if (c.mirror_env) {
      setenv("QUILLMAR_MAC_DISPLAY", c.mirror_env, 1);
    } else {
      unsetenv("QUILLMAR_MAC_DISPLAY");
    }
    bool asked = false;
    // The callback runs only when a pick is really asked for, so it tells a skipped question from
    // an answered one.
    ASSERT_TRUE(vdisplay::macos_backend::pick_mirrored_monitor([&] { asked = true; }).ok());
    EXPECT_EQ(asked, c.asks);
    std::lock_guard lk(fake::state().mu);
    EXPECT_EQ(fake::state().cast_grants, c.asks ? 1 : 0);
  }
  // The last case left "mirror" set. From here on the mirror must come from the missing output, or
  // mirror_reason below would be empty.
  unsetenv("QUILLMAR_MAC_DISPLAY");

  // The user said no: no mirror, and the reason.
  {
    std::lock_guard lk(fake::vdisplay().mu);
    fake::vdisplay().supported = false;
  }
  {
    std::lock_guard lk(fake::state().mu);
    // Makes the pick itself fail. With no virtual display to use either, create has nothing left
    // and returns the reason.
    fake::state().cast_error = "the user said no";
  }
  VDisplay refused(1920, 1080, 60);
  auto r = refused.create(2400, 1080, 60);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().chain().find("the user said no"), std::string::npos) << r.error().chain();
  EXPECT_FALSE(refused.created);

  // Granted, on a desktop that takes no injected input.
  {
    std::lock_guard lk(fake::state().mu);
    fake::state().cast_error.clear();
  }
  {
    std::lock_guard lk(fake::permission_script().mu);
    // Injected input is now refused, which is what turns pointer_reaches off and gives the
    // "no-input" block.
    fake::permission_script().answer.accessibility = false;
  }
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  auto st = vd.status();
  EXPECT_EQ(st.method, "mirror");
  EXPECT_EQ(st.mirror_reason, "no-virtual");
  EXPECT_FALSE(st.pointer_reaches);
  EXPECT_EQ(st.pointer_block, "no-input");
  vd.release();
  // Input is still refused here, yet the flag is true again: with no display set up there is
  // nothing the pointer fails to reach.
  EXPECT_TRUE(vd.status().pointer_reaches);
  EXPECT_EQ(vd.status().mirror_reason, "");
  {
    std::lock_guard lk(fake::permission_script().mu);
    // Restored before the last part, which expects the pointer to reach a mirror.
    fake::permission_script().answer.accessibility = true;
  }

  // Mirroring the user asked for is no missing virtual display.
  setenv("QUILLMAR_MAC_DISPLAY", "mirror", 1);
  VDisplay chosen(1920, 1080, 60);
  ASSERT_TRUE(chosen.create(2400, 1080, 60).ok());
  // The fake still has no virtual display, but the setting chose the mirror before that mattered,
  // so no reason is reported.
  EXPECT_EQ(chosen.status().mirror_reason, "");
  EXPECT_TRUE(chosen.status().pointer_reaches);
}
