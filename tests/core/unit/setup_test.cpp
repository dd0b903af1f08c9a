/*
 * Runs setup attempts against the fake platform and checks what each one leaves behind: a ready
 * state, or a failure with its title, detail and hint. start() returns while the attempt is still
 * going, so the tests poll running() before they read state() or unavailable_reason(). The fakes
 * are state shared by the whole program, so a test that runs an attempt resets them first. Holding
 * the shared display's mutex lets a test decide how far an attempt can get.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fake/fake.h"
#include "platform/fake/fake_vdisplay.h"
#include "setup/setup.h"

using namespace std::chrono_literals;

namespace {
// Polls up to 500 times, 10 ms apart, so a condition that stays false costs about 5 seconds before
// the test fails.
bool wait_until(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}
}  // namespace

// start() is not called here: a reason with "preparing" true is there before any attempt.
TEST(Setup, PreparingReasonWhateverTheMessage) {
  auto vd = std::make_shared<vdisplay::macos_backend::SharedVDisplay>(1920, 1080, 60);
  auto s = setup::Setup::create(vd, 1920, 1080, 60);
  auto r = s->unavailable_reason();
  ASSERT_TRUE(r);
  EXPECT_EQ(rt::dump(*r), R"({"error":"PC 側で仮想ディスプレイを準備中です。しばらくお待ちください…","preparing":true})");
}

TEST(Setup, StartTwiceRunsOneAttemptThenReady) {
  platform::fake::reset();
  platform::fake::reset_vdisplay();
  auto vd = std::make_shared<vdisplay::macos_backend::SharedVDisplay>(1920, 1080, 60);
  auto s = setup::Setup::create(vd, 1920, 1080, 60);
  std::unique_lock hold(vd->mu);  // keeps the attempt inside create()
  EXPECT_TRUE(s->start());
  // Refused because the first attempt is still stuck on the lock; without the lock it might
  // already have ended.
  EXPECT_FALSE(s->start());
  hold.unlock();
  ASSERT_TRUE(wait_until([&] { return !s->running(); }));
  EXPECT_TRUE(std::holds_alternative<setup::Ready>(s->state()));
  EXPECT_FALSE(s->unavailable_reason());
}

TEST(Setup, FailureThenRetry) {
  platform::fake::reset();
  platform::fake::reset_vdisplay();
  // No spare output and no monitor list: neither a virtual display nor a mirror.
  {
    std::lock_guard lk(platform::fake::state().mu);
    platform::fake::state().monitors_error = "display server gone";
  }
  {
    // Apart from the monitor list's lock: the fake takes that one inside this.
    std::lock_guard vk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().supported = false;
  }
  auto vd = std::make_shared<vdisplay::macos_backend::SharedVDisplay>(1920, 1080, 60);
  auto s = setup::Setup::create(vd, 1920, 1080, 60);
  ASSERT_TRUE(s->start());
  ASSERT_TRUE(wait_until([&] { return !s->running(); }));
  // Kept in a local variable because get_if returns a pointer into it.
  auto state = s->state();
  auto* f = std::get_if<setup::Failure>(&state);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->title, "仮想ディスプレイを作成できませんでした");
  auto r = s->unavailable_reason();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["failed"], "仮想ディスプレイを作成できませんでした");
  EXPECT_EQ((*r)["preparing"], false);
  EXPECT_EQ((*r)["error"],
            "PC 側の準備に失敗しました（仮想ディスプレイを作成できませんでした）。PC の Quillmar の画面を確認してください。");
  // With the fakes back to normal, the same Setup object must accept a new start() and reach
  // Ready, so a failure is not final.
  platform::fake::reset();
  platform::fake::reset_vdisplay();
  EXPECT_TRUE(s->start());
  ASSERT_TRUE(wait_until([&] { return !s->running(); }));
  EXPECT_TRUE(std::holds_alternative<setup::Ready>(s->state()));
}

// Where the user picks the monitor to mirror, the pick comes before the
// display's lock (the display routes answer meanwhile), and a refused pick is
// a failure of its own.
TEST(Setup, ThePickOfTheMonitorToMirrorComesBeforeTheLockAndARefusalIsSaid) {
  platform::fake::reset();
  platform::fake::reset_vdisplay();
  {
    std::lock_guard lk(platform::fake::state().mu);
    platform::fake::state().cast_asks = true;
    platform::fake::state().cast_error = "the user said no";
  }
  {
    std::lock_guard vk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().supported = false;
  }
  auto vd = std::make_shared<vdisplay::macos_backend::SharedVDisplay>(1920, 1080, 60);
  auto s = setup::Setup::create(vd, 1920, 1080, 60);
  std::unique_lock hold(vd->mu);  // the attempt never needs it to end here
  ASSERT_TRUE(s->start());
  // An attempt that wanted the display's lock before the pick would hang here until wait_until
  // gives up.
  ASSERT_TRUE(wait_until([&] { return !s->running(); }));
  hold.unlock();
  auto state = s->state();
  auto* f = std::get_if<setup::Failure>(&state);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->title, setup::PICK_FAILURE_TITLE);
  EXPECT_NE(f->detail.find("the user said no"), std::string::npos) << f->detail;
  platform::fake::reset();
  platform::fake::reset_vdisplay();
}

TEST(Setup, HintTable) {
  EXPECT_NE(setup::Failure::make("t", rt::Error("UAC was declined")).hint.find("管理者権限"), std::string::npos);
  // The word that decides the hint sits in the cause, not in the outer "x", so the whole chain has
  // to be searched.
  EXPECT_NE(setup::Failure::make("t", rt::Error("x", rt::Error("キャンセルされました"))).hint.find("管理者権限"),
            std::string::npos);
  EXPECT_NE(setup::Failure::make("t", rt::Error("other")).hint.find("起動し直して"), std::string::npos);
  EXPECT_EQ(setup::Failure::make("t", rt::Error("a", rt::Error("b"))).detail, "a: b");
}
