// "pointer" messages to samples, and the held press.

#include "fixture.h"

using namespace hubtest;
using input::PointerPhase;

// Only the exact lower-case phases "down", "move" and "up" give a sample. A field that is missing
// or of the wrong type takes its default instead of spoiling the message: 0 for position and tilt,
// and for pressure 0.5, or 0 on "up".
TEST(ParsePointer, FieldTable) {
  // Tilt is cut toward zero, so 30.9 becomes 30 and -30.9 becomes -30, and values beyond int stop
  // at its limits, as 1e12 does at 2147483647. The pen flag needs exactly "pen"; "Pen" leaves it
  // false.
  struct Case {
    const char* msg;
    // Empty means that the message must be rejected.
    std::optional<input::PointerSample> want;
  } cases[] = {
      {R"({"type":"pointer","phase":"down","x":0.5,"y":0.5})", input::PointerSample{0.5, 0.5, 0.5, 0, 0, PointerPhase::Down, false}},
      {R"({"type":"pointer","phase":"move"})", input::PointerSample{0, 0, 0.5, 0, 0, PointerPhase::Move, false}},
      {R"({"type":"pointer","phase":"up"})", input::PointerSample{0, 0, 0.0, 0, 0, PointerPhase::Up, false}},
      {R"({"type":"pointer","phase":"up","pressure":0.3})", input::PointerSample{0, 0, 0.3, 0, 0, PointerPhase::Up, false}},
      {R"({"type":"pointer","phase":"move","x":1,"y":0,"pressure":1})", input::PointerSample{1, 0, 1, 0, 0, PointerPhase::Move, false}},
      {R"({"phase":"down","tiltX":30.9,"tiltY":-30.9,"pointerType":"pen"})", input::PointerSample{0, 0, 0.5, 30, -30, PointerPhase::Down, true}},
      {R"({"phase":"down","tiltX":1e12,"tiltY":-1e12,"pointerType":"Pen"})", input::PointerSample{0, 0, 0.5, 2147483647, -2147483648, PointerPhase::Down, false}},
      {R"({"phase":"down","x":"0.5","pressure":null,"tiltX":"9","pointerType":1})", input::PointerSample{0, 0, 0.5, 0, 0, PointerPhase::Down, false}},
      {R"({"phase":"move","x":-3,"y":7})", input::PointerSample{-3, 7, 0.5, 0, 0, PointerPhase::Move, false}},  // not clamped here
      {R"({"phase":"hover"})", std::nullopt},
      {R"({"phase":"Down"})", std::nullopt},
      {R"({"phase":1})", std::nullopt},
      {R"({"x":0.5})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub::parse_pointer(rt::Json::parse(c.msg)), c.want) << c.msg;
  }
}

TEST_F(HubFixture, PointerIsIgnoredWithoutACapturedDisplay) {
  run(hub().handle_pointer({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}}));
  EXPECT_TRUE(injected_.copy().empty());
  // Shows that the ignored press was not remembered either; otherwise this would inject an "up".
  hub().release_held();
  EXPECT_TRUE(injected_.copy().empty());
}

TEST_F(HubFixture, PointerLandsOnTheCapturedDisplayAndTracksTheHeldPress) {
  {
    // The new monitor lies to the right of the 1920 wide first one and gets index 1. The block
    // drops the lock before the hub handles any pointer.
    std::lock_guard lk(platform::fake::state().mu);
    platform::fake::state().monitors.push_back(platform::Monitor{2, "FAKE1", 1920, 0, 1280, 720, false});
  }
  // capture_display is a position in the monitor list, not the monitor's own id, which is 2 here.
  with_state([](hub::HubState& st) { st.capture_display = 1; });
  run(hub().handle_pointer({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}}));
  // A phase that does not parse injects nothing and leaves the held press alone, so one sample is
  // expected below.
  run(hub().handle_pointer({{"type", "pointer"}, {"phase", "hover"}}));
  auto got = injected_.copy();
  ASSERT_EQ(got.size(), 1u);
  // The sample keeps its fractions and the rectangle travels beside it; together they mean the
  // point 1920 + 0.5 * 1280 = 2560 across and 360 down.
  EXPECT_EQ(got[0].first, (input::ScreenRect{1920, 0, 1280, 720}));
  EXPECT_EQ(got[0].second, (input::PointerSample{0.5, 0.5, 0.5, 0, 0, PointerPhase::Down, false}));
  {
    // Locked in a block of its own, so the mutex is free again before the next pointer message
    // updates the held press.
    std::lock_guard lk(hub().held->mu);
    ASSERT_TRUE(hub().held->value);
    EXPECT_EQ(hub().held->value->second.phase, PointerPhase::Down);
  }
  run(hub().handle_pointer({{"type", "pointer"}, {"phase", "up"}}));
  {
    std::lock_guard lk(hub().held->mu);
    EXPECT_FALSE(hub().held->value);
  }

  // A display index the monitor list no longer has: nothing injected, the
  // held press unchanged.
  run(hub().handle_pointer({{"type", "pointer"}, {"phase", "down"}}));
  with_state([](hub::HubState& st) { st.capture_display = 7; });
  run(hub().handle_pointer({{"type", "pointer"}, {"phase", "up"}}));
  // Down, up and the second down make three; the last "up" found no monitor 7 and was dropped.
  EXPECT_EQ(injected_.copy().size(), 3u);
  std::lock_guard lk(hub().held->mu);
  EXPECT_TRUE(hub().held->value);
}

TEST_F(HubFixture, HeldPressIsReleasedOnceWhenItsPhoneLeaves) {
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  auto phone = connect(false);
  phone->send({{"type", "register-mobile"}});
  phone->next_of("your-id");
  phone->send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.1}, {"y", 0.2}, {"pointerType", "pen"}, {"tiltX", 12}});
  phone->send({{"type", "pointer"}, {"phase", "move"}, {"x", 0.3}, {"y", 0.4}, {"pressure", 0.9},
               {"pointerType", "pen"}, {"tiltX", 15}, {"tiltY", -5}});
  // Returns after the session has cleaned up, so both messages and the release are already
  // recorded.
  phone->hang_up();
  auto got = injected_.copy();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].first, (input::ScreenRect{0, 0, 1920, 1080}));
  // The release is built from the newest sample, not from the press: position, tilt and pen come
  // from the move, while its pressure of 0.9 becomes 0 and its phase becomes Up.
  EXPECT_EQ(got[2].second, (input::PointerSample{0.3, 0.4, 0.0, 15, -5, PointerPhase::Up, true}));
  // Leaving has already cleared the held press, so a second release adds nothing.
  hub().release_held();
  EXPECT_EQ(injected_.copy().size(), 3u);
}

// One shared button, but a press is released only when the phone that made
// it goes: another phone leaving mid-stroke does not cut the stroke short.
TEST_F(HubFixture, AnotherPhoneLeavingLeavesThePressToItsPhone) {
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  auto a = connect(false);
  a->send({{"type", "register-mobile"}});
  a->next_of("your-id");
  auto b = connect(false);
  b->send({{"type", "register-mobile"}});
  b->next_of("your-id");
  // Takes the rest of a's greeting off the queue, so that the vd-error awaited below is the next
  // message.
  a->next_of("panel-view");
  a->send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
  a->send({{"type", "device-info"}});  // set-up is not ready: a reply that marks a round trip
  a->next_of("vd-error");
  ASSERT_EQ(injected_.copy().size(), 1u);
  // b's clean-up is complete when this returns, so an unchanged count proves that it released
  // nothing.
  b->hang_up();
  EXPECT_EQ(injected_.copy().size(), 1u);
  a->send({{"type", "pointer"}, {"phase", "move"}, {"x", 0.6}, {"y", 0.5}});
  a->hang_up();
  auto got = injected_.copy();
  ASSERT_EQ(got.size(), 3u);
  // The move sent after b left still updated the held press, hence 0.6 and not the 0.5 of the
  // press.
  EXPECT_EQ(got[2].second, (input::PointerSample{0.6, 0.5, 0.0, 0, 0, PointerPhase::Up, false}));
}

TEST_F(HubFixture, PointerFromTheDesktopPageIsInjectedToo) {
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  auto desk = connect(true);
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  desk->send({{"type", "pointer"}, {"phase", "down"}});
  desk->send({{"type", "pointer"}, {"phase", "up"}});
  desk->hang_up();  // waits until everything it sent was handled
  // The "up" has already ended the press, so the page leaving adds no third sample.
  EXPECT_EQ(injected_.copy().size(), 2u);
}
