// Which events one sample becomes, against the scripted platform; the pen's
// uinput sequence; the display rectangle lookup.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <future>
#include <mutex>
#include <thread>

#include "input/injector.h"
#include "input/input.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_input.h"
#include "platform/input.h"
#include "support/log_capture.h"

using input::PointerPhase;
using input::PointerSample;
using input::ScreenRect;
using platform::MouseEventType;
using platform::TabletPoint;
using platform::fake::InputCall;
using platform::fake::MouseCall;
using platform::fake::ProximityCall;
namespace mb = input::macos_backend;
namespace fake = platform::fake;

namespace {

// At this size the fractions in a sample turn into round pixels: 0.25 × 1920 = 480 and 0.5 × 1080
// = 540.
const ScreenRect RECT{0, 0, 1920, 1080};

// The final false marks the sample as a finger's, with no tilt.
PointerSample touch(PointerPhase ph, double x, double y, double pressure = 0.5) {
  return {x, y, pressure, 0, 0, ph, false};
}
// The final true marks the sample as a pen's; tilts are in degrees.
PointerSample pen(PointerPhase ph, double x, double y, double pressure, int tx = 0, int ty = 0) {
  return {x, y, pressure, tx, ty, ph, true};
}

// The injector keeps its button, proximity and pressure settings in process-wide atomics, and the
// fake platform records calls process-wide too. SetUp therefore resets all of them, or the end of
// one test would change which events the next one sees.
class Inject : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::reset_input();
    input::PEN_PRESSURE.store(true);
    mb::BUTTON_DOWN.store(false);
    mb::PEN_IN_PROXIMITY.store(false);
  }
  // Some tests switch pressure off, and the setting outlives the fixture, so it is put back for
  // whatever runs next in this process.
  void TearDown() override { input::PEN_PRESSURE.store(true); }

  // Injects the samples in order on the calling thread, then takes what the fake recorded. Taking
  // also empties the record: a second run() in the same test returns only its own calls, which the
  // tests of a mid-stroke change rely on.
  static std::vector<InputCall> run(std::initializer_list<PointerSample> samples, const ScreenRect& r = RECT) {
    for (const auto& s : samples) {
      mb::inject(r, s);
    }
    return fake::take_input_calls();
  }
};

}  // namespace

// The same Move phase becomes Moved or Dragged depending on BUTTON_DOWN, which Down sets and Up
// clears. The last sample checks that the clearing took effect: 0.1 × 1920 = 192 and 0.1 × 1080 =
// 108, sent as Moved.
TEST_F(Inject, MovesAreDragsOnlyWhileTheButtonIsDown) {
  auto calls = run({touch(PointerPhase::Move, 0.25, 0.5), touch(PointerPhase::Down, 0.5, 0.5),
                    touch(PointerPhase::Move, 0.75, 0.5), touch(PointerPhase::Up, 0.75, 0.5),
                    touch(PointerPhase::Move, 0.1, 0.1)});
  const std::vector<InputCall> want = {
      MouseCall{MouseEventType::Moved, 480, 540},    MouseCall{MouseEventType::LeftDown, 960, 540},
      MouseCall{MouseEventType::Dragged, 1440, 540}, MouseCall{MouseEventType::LeftUp, 1440, 540},
      MouseCall{MouseEventType::Moved, 192, 108},
  };
  EXPECT_EQ(calls, want);
  EXPECT_FALSE(mb::BUTTON_DOWN.load());
}

// A fraction is scaled by the size, added to the origin and held to the last pixel, origin + size
// - 1. For the second monitor, 0.5 gives 2048 + 1200 = 3248, while 1 gives 2048 + 2400 - 1 = 4447
// rather than 4448, which would already lie outside it. A NaN fraction counts as 0.
TEST_F(Inject, PointsAreClampedAndTheFarEdgeIsTheLastPixel) {
  struct Case {
    ScreenRect rect;
    double x, y;
    double want_x, want_y;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 1, 1, 1919, 1079},
      {{0, 0, 1920, 1080}, -0.5, 2, 0, 1079},
      {{2048, 0, 2400, 1080}, 0.5, 0.5, 3248, 540},
      {{2048, 0, 2400, 1080}, 1, 1, 4447, 1079},
      {{-1280, 100, 1280, 1024}, 0, 0, -1280, 100},
      {{500, 0, 0, 1080}, 0.7, 0.5, 500, 540},  // no width: every x is the origin
      {{0, 0, 1920, 1080}, std::nan(""), 0.5, 0, 540},
  };
  for (const auto& c : cases) {
    auto calls = run({touch(PointerPhase::Move, c.x, c.y)}, c.rect);
    // Stops here if no call was recorded, since the next line indexes the first one.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::get<MouseCall>(calls[0]), (MouseCall{MouseEventType::Moved, c.want_x, c.want_y}))
        << c.rect.x << "," << c.rect.width << " x=" << c.x;
  }
}

// Entering must come before the first tablet event and leaving after the last. Pressure is clamped
// to 0..1 (1.7 becomes 1.0, -0.2 becomes 0) and tilt is degrees over 90, clamped as well, so 120
// becomes 1.0 and 45 becomes 0.5. Positions keep their fraction: 0.52 × 1920 = 998.4 is not
// rounded.
TEST_F(Inject, APenStrokeIsFramedByProximity) {
  auto calls = run({pen(PointerPhase::Down, 0.5, 0.5, 0.2, -30, 10), pen(PointerPhase::Move, 0.52, 0.5, 0.5, 0, 20),
                    pen(PointerPhase::Move, 0.54, 0.5, 1.7, 45, 120), pen(PointerPhase::Up, 0.54, 0.5, -0.2, 0, 0)});
  const std::vector<InputCall> want = {
      ProximityCall{true},
      TabletPoint{MouseEventType::LeftDown, 960, 540, 0.2, -30 / 90.0, 10 / 90.0},
      TabletPoint{MouseEventType::Dragged, 0.52 * 1920, 540, 0.5, 0, 20 / 90.0},
      TabletPoint{MouseEventType::Dragged, 0.54 * 1920, 540, 1.0, 0.5, 1.0},
      TabletPoint{MouseEventType::LeftUp, 0.54 * 1920, 540, 0, 0, 0},
      ProximityCall{false},
  };
  EXPECT_EQ(calls, want);
  EXPECT_FALSE(mb::PEN_IN_PROXIMITY.load());
}

// PEN_IN_PROXIMITY remembers the first down, so the second sends only its tablet event. Without
// that check two phones pressing together would enter twice.
TEST_F(Inject, TwoPenDownsEnterProximityOnce) {
  auto calls = run({pen(PointerPhase::Down, 0.5, 0.5, 0.3), pen(PointerPhase::Down, 0.5, 0.5, 0.3)});
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], InputCall(ProximityCall{true}));
  EXPECT_TRUE(std::holds_alternative<TabletPoint>(calls[1]));
  EXPECT_TRUE(std::holds_alternative<TabletPoint>(calls[2]));
}

// With the setting off, a pen sample takes the finger's path: no proximity events, and its
// pressure and tilt are dropped.
TEST_F(Inject, PressureOffSendsPlainMouseEvents) {
  input::PEN_PRESSURE.store(false);
  auto calls = run({pen(PointerPhase::Down, 0.5, 0.5, 0.8, 30, 30), pen(PointerPhase::Move, 0.6, 0.5, 0.8),
                    pen(PointerPhase::Up, 0.6, 0.5, 0)});
  const std::vector<InputCall> want = {
      MouseCall{MouseEventType::LeftDown, 960, 540},
      MouseCall{MouseEventType::Dragged, 1152, 540},
      MouseCall{MouseEventType::LeftUp, 1152, 540},
  };
  EXPECT_EQ(calls, want);
}

// The setting is read at each sample, so it can change while the pen is in proximity. The next
// sample must first take the pen out, or the tablet would stay in proximity while mouse events
// move the pointer. The first run's calls are thrown away; only those after the switch are
// compared.
TEST_F(Inject, SwitchingPressureOffMidStrokeLeavesProximityFirst) {
  run({pen(PointerPhase::Down, 0.5, 0.5, 0.5)});
  ASSERT_TRUE(mb::PEN_IN_PROXIMITY.load());
  input::PEN_PRESSURE.store(false);
  auto calls = run({pen(PointerPhase::Down, 0.5, 0.5, 0.5)});
  const std::vector<InputCall> want = {ProximityCall{false}, MouseCall{MouseEventType::LeftDown, 960, 540}};
  EXPECT_EQ(calls, want);
}

// Pen and finger share one button state but not the proximity state, so a finger's sample leaves
// proximity and carries on with the button as it finds it.
TEST_F(Inject, AFingerEndsAPenStroke) {
  run({pen(PointerPhase::Down, 0.5, 0.5, 0.5)});
  auto calls = run({touch(PointerPhase::Move, 0.5, 0.5)});
  // The button is still down from the pen: the finger's move is a drag.
  const std::vector<InputCall> want = {ProximityCall{false}, MouseCall{MouseEventType::Dragged, 960, 540}};
  EXPECT_EQ(calls, want);
}

// Only a Down enters proximity. A pen move that no Down came before goes out as a mouse move,
// without pressure.
TEST_F(Inject, APenMoveOutOfProximityIsAPlainMove) {
  auto calls = run({pen(PointerPhase::Move, 0.5, 0.5, 0.5)});
  const std::vector<InputCall> want = {MouseCall{MouseEventType::Moved, 960, 540}};
  EXPECT_EQ(calls, want);
}

// The late up still sends a release, now as a mouse event at its own point, 0.25 × 1920 = 480. It
// must not send a second leave.
TEST_F(Inject, TwoPenUpsLeaveProximityOnce) {
  // Two phones' pens: the second up finds the pen gone already.
  auto calls = run({pen(PointerPhase::Down, 0.5, 0.5, 0.5), pen(PointerPhase::Up, 0.5, 0.5, 0),
                    pen(PointerPhase::Up, 0.25, 0.5, 0)});
  const std::vector<InputCall> want = {
      ProximityCall{true},
      TabletPoint{MouseEventType::LeftDown, 960, 540, 0.5, 0, 0},
      TabletPoint{MouseEventType::LeftUp, 960, 540, 0, 0, 0},
      ProximityCall{false},
      MouseCall{MouseEventType::LeftUp, 480, 540},
  };
  EXPECT_EQ(calls, want);
}

// When the platform reports no tablet, the stroke falls back to mouse events and the proximity
// flag stays clear, so no later sample tries to leave a proximity that was never entered.
TEST_F(Inject, WithoutATabletThePenGoesAsTheMouse) {
  {
    std::lock_guard lk(fake::input().mu);
    fake::input().tablet = false;
  }
  auto calls = run({pen(PointerPhase::Down, 0.5, 0.5, 0.5), pen(PointerPhase::Up, 0.5, 0.5, 0)});
  const std::vector<InputCall> want = {MouseCall{MouseEventType::LeftDown, 960, 540},
                                       MouseCall{MouseEventType::LeftUp, 960, 540}};
  EXPECT_EQ(calls, want);
  EXPECT_FALSE(mb::PEN_IN_PROXIMITY.load());
}

// BUTTON_DOWN follows the sample's phase, not the result of sending it. A later move is thus still
// treated as part of the press.
TEST_F(Inject, AFailedEventStillUpdatesTheButtonState) {
  {
    std::lock_guard lk(fake::input().mu);
    fake::input().mouse_error = "no server";
  }
  run({touch(PointerPhase::Down, 0.5, 0.5)});
  EXPECT_TRUE(mb::BUTTON_DOWN.load());
}

// A display server that is gone fails every event: one line when it begins,
// one when its cause changes, one when events go again, each with a count.
TEST_F(Inject, AFailureAtEveryEventIsLoggedOncePerChangeWithItsCount) {
  // A press that goes ends whatever an earlier test left failing.
  run({touch(PointerPhase::Down, 0.5, 0.5), touch(PointerPhase::Up, 0.5, 0.5)});
  // Capture starts after the press above, so a recovery line that press may cause is not counted
  // below.
  testsupport::LogCapture log;
  auto fail_with = [](const std::string& e) {
    std::lock_guard lk(fake::input().mu);
    fake::input().mouse_error = e;
  };
  const auto stroke = {touch(PointerPhase::Down, 0.5, 0.5), touch(PointerPhase::Move, 0.6, 0.5),
                       touch(PointerPhase::Up, 0.6, 0.5)};
  fail_with("no server");
  // Two strokes of three events each give 6 failures with the first cause; the single stroke after
  // them gives 3 with the second.
  for (int i = 0; i < 2; ++i) {
    for (const auto& s : stroke) {
      mb::inject(RECT, s);
    }
  }
  fail_with("another fault");
  for (const auto& s : stroke) {
    mb::inject(RECT, s);
  }
  fail_with("");
  // The first of these moves reports the recovery and the second must add nothing.
  run({touch(PointerPhase::Move, 0.5, 0.5), touch(PointerPhase::Move, 0.4, 0.5)});
  const std::string text = log.text();
  // Three lines for nine failures and two successes. The count starts again when the cause
  // changes, so the last line says 3 and not 9.
  EXPECT_EQ(log.count("input::inject:"), 3u) << text;
  EXPECT_EQ(log.count("マウスのイベントを送れませんでした: no server"), 1u) << text;
  EXPECT_EQ(log.count("マウスのイベントを送れませんでした（前の理由で 6 回）: another fault"), 1u) << text;
  EXPECT_EQ(log.count("マウスのイベントをまた送れます（送れなかったのは 3 回）"), 1u) << text;
}

// Each step must produce exactly this list in this order. SYN_REPORT ends every list because
// readers of an input device take the events up to it as one frame. BTN_TOUCH appears only in Down
// and Up, and a Move changes axes alone.
TEST(PenEvents, TheUinputSequenceOfAStroke) {
  using platform::pen::Event;
  using platform::pen::Step;
  // A 4000 x 2000 screen; the pen at pixel (2000, 1000), the middle.
  const TabletPoint down{MouseEventType::LeftDown, 2000, 1000, 0.5, -30 / 90.0, 10 / 90.0};
  const TabletPoint move{MouseEventType::Dragged, 3999, 1999, 1.0, 0.5, 1.0};
  const TabletPoint up{MouseEventType::LeftUp, 3999, 1999, 0.0, 0, 0};
  // The half aims at the pixel's centre, and the assignment cuts off the fraction: 2000.5 × 32768
  // / 4000 = 16388.096, so 16388. For y, 1000.5 × 32768 / 2000 gives 16392.
  const std::int32_t mid_x = (2000 + 0.5) * 32768 / 4000;
  const std::int32_t mid_y = (1000 + 0.5) * 32768 / 2000;
  const std::int32_t last_x = (3999 + 0.5) * 32768 / 4000;  // the last pixel's centre
  const std::int32_t last_y = (1999 + 0.5) * 32768 / 2000;
  // Integer arithmetic gives 245. Pressure 0..1 is spread over 245..4095, so half pressure is 245
  // + 3851 / 2 = 2170.
  const std::int32_t p_min = 4095 * 6 / 100;  // contact frames start above the tip threshold
  struct Case {
    Step step;
    TabletPoint p;
    std::vector<Event> want;
  };
  // Enter and Leave take an empty point because their events carry no position. Tilt goes back
  // from the fraction to whole degrees, -30 / 90 to -30. Up sends pressure 0, below the contact
  // minimum, and Leave repeats it before the tool key is released.
  const Case cases[] = {
      {Step::Enter, {}, {{EV_KEY, BTN_TOOL_PEN, 1}, {EV_SYN, SYN_REPORT, 0}}},
      {Step::Down,
       down,
       {{EV_ABS, ABS_X, mid_x},
        {EV_ABS, ABS_Y, mid_y},
        {EV_ABS, ABS_PRESSURE, p_min + (4095 - p_min + 1) / 2},
        {EV_ABS, ABS_TILT_X, -30},
        {EV_ABS, ABS_TILT_Y, 10},
        {EV_KEY, BTN_TOUCH, 1},
        {EV_SYN, SYN_REPORT, 0}}},
      {Step::Move,
       move,
       {{EV_ABS, ABS_X, last_x},
        {EV_ABS, ABS_Y, last_y},
        {EV_ABS, ABS_PRESSURE, 4095},
        {EV_ABS, ABS_TILT_X, 45},
        {EV_ABS, ABS_TILT_Y, 90},
        {EV_SYN, SYN_REPORT, 0}}},
      {Step::Up,
       up,
       {{EV_ABS, ABS_X, last_x},
        {EV_ABS, ABS_Y, last_y},
        {EV_ABS, ABS_PRESSURE, 0},
        {EV_ABS, ABS_TILT_X, 0},
        {EV_ABS, ABS_TILT_Y, 0},
        {EV_KEY, BTN_TOUCH, 0},
        {EV_SYN, SYN_REPORT, 0}}},
      {Step::Leave, {}, {{EV_ABS, ABS_PRESSURE, 0}, {EV_KEY, BTN_TOOL_PEN, 0}, {EV_SYN, SYN_REPORT, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::pen::events(c.step, c.p, 4000, 2000), c.want) << int(c.step);
  }
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, and a size of 0
// leaves nothing to scale by, so these inputs need handling before the conversion. Only the bounds
// are checked here, not the exact values.
TEST(PenEvents, AxesStayInRangeForAnyInput) {
  for (double px : {-100.0, 0.0, 1e9, std::nan("")}) {
    for (std::uint32_t size : {0u, 1u, 7680u}) {
      auto v = platform::pen::abs_axis(px, size);
      EXPECT_GE(v, 0);
      EXPECT_LE(v, platform::pen::ABS_XY_MAX);
    }
  }
  const TabletPoint wild{MouseEventType::Dragged, 10, 10, std::nan(""), -7.0, std::nan("")};
  // Entries 0 and 1 are the X and Y axes, so pressure and the two tilts are at 2, 3 and 4. A NaN
  // pressure becomes the contact minimum, 245, rather than 0; a tilt of -7.0 is held to -1, which
  // is -90 degrees; a NaN tilt becomes 0.
  auto ev = platform::pen::events(platform::pen::Step::Move, wild, 100, 100);
  EXPECT_EQ(ev[2], (platform::pen::Event{EV_ABS, ABS_PRESSURE, 4095 * 6 / 100}));
  EXPECT_EQ(ev[3], (platform::pen::Event{EV_ABS, ABS_TILT_X, -90}));
  EXPECT_EQ(ev[4], (platform::pen::Event{EV_ABS, ABS_TILT_Y, 0}));
}

// The argument is a position in the list, not the monitor's id: index 2 finds the monitor with id
// 3. Its origin may be negative, as for a monitor left of the first.
TEST(RectForDisplay, IndexesTheMonitorList) {
  fake::reset();
  {
    std::lock_guard lk(fake::state().mu);
    fake::state().monitors = {platform::Monitor{1, "A", 0, 0, 1920, 1080, true},
                              platform::Monitor{2, "B", 1920, 0, 2400, 1080, false},
                              platform::Monitor{3, "C", -800, 200, 800, 600, false}};
  }
  auto r = mb::rect_for_display(2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (ScreenRect{-800, 200, 800, 600}));
  EXPECT_EQ(input::debug_string(*r), "ScreenRect { x: -800, y: 200, width: 800, height: 600 }");
  // With three monitors, 3 is the first index past the end.
  auto bad = mb::rect_for_display(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "no monitor at index 3");
  {
    std::lock_guard lk(fake::state().mu);
    fake::state().monitors_error = "cannot open X display";
  }
  auto broken = mb::rect_for_display(0);
  ASSERT_FALSE(broken.ok());
  // The message names the call that failed, while the platform's own text is kept as the cause.
  EXPECT_NE(broken.error().message.find("platform::monitors"), std::string::npos);
  EXPECT_EQ(broken.error().causes(), std::vector<std::string>{"cannot open X display"});
  // This test has no fixture, so it removes its monitors and its error from the shared fake
  // itself.
  fake::reset();
}

// Two phones' pen strokes posted from two threads at once: the injector runs
// them one at a time, so proximity events of the shared pen always change its
// state (never two enters in a row) and tablet events come only inside them.
TEST_F(Inject, InjectorKeepsTheSharedPenStateInStepAcrossPhones) {
  constexpr int strokes = 200;
  {
    input::Injector injector;
    auto phone = [&](double x) {
      for (int i = 0; i < strokes; ++i) {
        for (auto ph : {PointerPhase::Down, PointerPhase::Move, PointerPhase::Up}) {
          // The job copies the sample, because it runs on the injector's thread after this loop
          // may have moved on.
          auto s = pen(ph, x, 0.5, 0.5);
          // Retrying until the post is accepted keeps each phone's down, move and up in order and
          // loses none; a dropped up could leave the pen in proximity at the end.
          while (!injector.post([s] { mb::inject(RECT, s); })) {
            std::this_thread::yield();  // full: the other phone is ahead
          }
        }
      }
    };
    std::thread a(phone, 0.25);
    std::thread b(phone, 0.75);
    a.join();
    b.join();
    ASSERT_TRUE(injector.wait_idle(std::chrono::seconds(10)));
  }
  auto calls = fake::take_input_calls();
  // Replays the proximity state from the record. Mouse calls are allowed and skipped: when one
  // phone's up takes the pen out, the other's next move goes as a plain mouse event.
  bool in = false;
  int enters = 0;
  for (const auto& c : calls) {
    if (const auto* p = std::get_if<ProximityCall>(&c)) {
      ASSERT_NE(p->enter, in) << "a proximity event that changes nothing";
      in = p->enter;
      enters += p->enter ? 1 : 0;
    } else if (std::holds_alternative<TabletPoint>(c)) {
      ASSERT_TRUE(in) << "a tablet event out of proximity";
    }
  }
  EXPECT_FALSE(in);  // the last up left
  // Overlapping strokes can share one enter, so the exact number depends on the threads' timing.
  // At most each of the 400 downs enters.
  EXPECT_GE(enters, 1);
  EXPECT_LE(enters, 2 * strokes);
}

// The first job blocks the injector's thread, so nothing leaves the queue while it is filled and
// the number accepted is exact.
TEST(Injector, RunsJobsInOrderAndDropsOnlyWhenFull) {
  std::vector<int> ran;
  std::mutex mu;
  std::promise<void> go;
  std::promise<void> holding;
  // A shared future can be copied into the job's capture, which a plain one cannot.
  auto started = go.get_future().share();
  // Declared after the promises, the mutex and the vector that the jobs refer to, so it is
  // destroyed before them.
  input::Injector injector;
  ASSERT_TRUE(injector.post([started, &holding] {
    holding.set_value();
    started.wait();
  }));  // holds the thread
  // Waits until the blocking job is running and no longer takes up a place in the queue. Without
  // this, one post fewer could be accepted.
  holding.get_future().wait();
  std::size_t queued = 0;
  // Ten more than fit: the last ten are refused, so the accepted values are 0 to CAPACITY - 1.
  for (int i = 0; i < static_cast<int>(input::Injector::CAPACITY) + 10; ++i) {
    if (injector.post([&, i] {
          std::lock_guard lk(mu);
          ran.push_back(i);
        })) {
      ++queued;
    }
  }
  EXPECT_EQ(queued, input::Injector::CAPACITY);
  EXPECT_TRUE(injector.post([&] {
    std::lock_guard lk(mu);
    ran.push_back(-1);
  }, /*always=*/true));  // a release is never dropped
  // Must come before wait_idle, which would otherwise wait its full 10 s on the blocked job.
  go.set_value();
  ASSERT_TRUE(injector.wait_idle(std::chrono::seconds(10)));
  std::lock_guard lk(mu);
  ASSERT_EQ(ran.size(), input::Injector::CAPACITY + 1);
  for (std::size_t i = 0; i < input::Injector::CAPACITY; ++i) {
    EXPECT_EQ(ran[i], static_cast<int>(i));
  }
  EXPECT_EQ(ran.back(), -1);
}
