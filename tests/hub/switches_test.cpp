// The state object, the three switches, the wanted frame rate and restarts.

#include "fixture.h"

using namespace hubtest;

TEST_F(HubFixture, FreshStateObject) {
  // Adjacent raw strings are joined into one text. The members are in sorted order, and `mobileHz`
  // is 0.0 until a phone tells its rate.
  EXPECT_EQ(rt::dump(run(hub().state_json())),
            R"({"fps":60,"highFps":false,"mobileHz":0.0,"penPressure":null,"phase":"idle","rotated":false,)"
            R"("showCursor":true,"vdH":0,"vdW":0,"webrtcAvailable":false})");
  auto st = state_copy();
  EXPECT_FALSE(st.capture_display);
  EXPECT_FALSE(st.panel_view);
  EXPECT_TRUE(st.clients.empty());
  EXPECT_FALSE(st.desktop);
  EXPECT_EQ(st.change_count, 0u);
}

// The hub is rebuilt with the cursor and pen switches off and the high frame rate on. `fps` still
// says 60, since it tells the rate in use and not the one the switch asks for.
TEST_F(HubFixture, StateObjectFollowsTheState) {
  h264_ = true;
  hub_ = make_hub(60, hub::Switches{false, false, true});
  with_state([](hub::HubState& st) {
    st.streaming = true;
    st.rotated = true;
    st.vd_w = 1080;
    st.vd_h = 2400;
    // JSON has no infinity, so the state object carries null in its place.
    st.mobile_hz = std::numeric_limits<double>::infinity();
  });
  EXPECT_EQ(rt::dump(run(hub().state_json())),
            R"({"fps":60,"highFps":true,"mobileHz":null,"penPressure":null,"phase":"streaming","rotated":true,)"
            R"("showCursor":false,"vdH":2400,"vdW":1080,"webrtcAvailable":true})");
  // An integer assigned to a double field must still be written with its decimal point.
  with_state([](hub::HubState& st) { st.mobile_hz = 120; });
  EXPECT_EQ(run(hub().state_json())["mobileHz"].dump(), "120.0");
}

// A setting that the update does not touch keeps its default, here `pen_pressure`. A file that
// cannot be parsed gives the defaults for the switches instead of an error.
TEST_F(HubFixture, SwitchesAreReadFromTheSettingsFile) {
  ASSERT_TRUE(settings::Settings::update([](settings::Settings& s) {
                s.show_cursor = false;
                s.high_fps = true;
              }).ok());
  auto sw = hub::read_switches();
  EXPECT_FALSE(sw.show_cursor);
  EXPECT_TRUE(sw.pen_pressure);
  EXPECT_TRUE(sw.high_fps);
  ASSERT_TRUE(rt::write_file_atomic(settings_file(), "{ not json").ok());
  sw = hub::read_switches();
  EXPECT_TRUE(sw.show_cursor);
  EXPECT_FALSE(sw.high_fps);
}

TEST_F(HubFixture, CursorSwitchPersistsAndAlwaysCountsAChange) {
  EXPECT_EQ(rt::dump(run(hub().set_show_cursor(false))), R"({"ok":true,"showCursor":false})");
  EXPECT_EQ(settings_json()["showCursor"], false);
  EXPECT_EQ(state_copy().change_count, 1u);
  EXPECT_EQ(rt::dump(run(hub().set_show_cursor(true))), R"({"ok":true,"showCursor":true})");
  // Setting the value already in force still counts, so three calls make a count of 3.
  EXPECT_EQ(rt::dump(run(hub().set_show_cursor(true))), R"({"ok":true,"showCursor":true})");
  EXPECT_EQ(state_copy().change_count, 3u);
  EXPECT_EQ(settings_json()["showCursor"], true);
  EXPECT_EQ(run(hub().state_json())["showCursor"], true);
}

// Unlike the cursor switch, this one leaves `change_count` alone, as the phones have nothing to be
// told.
TEST_F(HubFixture, PenSwitchSetsTheProcessWideFlagAndPersists) {
  EXPECT_EQ(rt::dump(run(hub().set_pen_pressure(false))), R"({"ok":true,"penPressure":false})");
  EXPECT_FALSE(input::PEN_PRESSURE.load());
  EXPECT_EQ(settings_json()["penPressure"], false);
  EXPECT_FALSE(state_copy().pen_pressure);
  EXPECT_EQ(state_copy().change_count, 0u);
  EXPECT_EQ(run(hub().state_json())["penPressure"], nullptr);  // the desktop page hides the switch
  // The flag belongs to the process and outlives this test's hub, so turning it back on also keeps
  // the test from affecting later ones.
  run(hub().set_pen_pressure(true));
  EXPECT_TRUE(input::PEN_PRESSURE.load());
  EXPECT_EQ(settings_json()["penPressure"], true);
}

TEST_F(HubFixture, SwitchesWhoseSaveFailsAnswerTheCauseAndStayAsTheyWere) {
  // A folder where settings.json should go: every save fails at the rename.
  std::filesystem::create_directories(settings_file() / "x");
  auto cursor = run(hub().set_show_cursor(false));
  EXPECT_EQ(cursor["ok"], false);
  // The answer carries the value still in force, not the one asked for, so a page can put its
  // switch back.
  EXPECT_EQ(cursor["showCursor"], true);
  // A missing `error` reads as an empty string, in which the file name is not found, so the check
  // fails in that case too.
  EXPECT_NE(cursor.value("error", "").find("settings.json"), std::string::npos) << cursor;
  auto pen = run(hub().set_pen_pressure(false));
  EXPECT_EQ(pen["ok"], false);
  EXPECT_EQ(pen["penPressure"], true);
  EXPECT_TRUE(input::PEN_PRESSURE.load());
  auto high = run(hub().set_high_fps(true));
  EXPECT_EQ(high["ok"], false);
  EXPECT_EQ(high["highFps"], false);
  EXPECT_EQ(high["fps"], 60);
  auto st = state_copy();
  EXPECT_TRUE(st.show_cursor);
  EXPECT_TRUE(st.pen_pressure);
  EXPECT_FALSE(st.high_fps);
  EXPECT_EQ(st.change_count, 0u);  // phones are not told of a change that did not happen
}

TEST_F(HubFixture, SwitchesWorkWithoutAConfigurationFolder) {
  ::unsetenv("XDG_CONFIG_HOME");
  // The value is copied before the variable is removed, because the pointer from `getenv` may not
  // stay valid. A null means HOME was not set and must not be restored.
  const char* home = std::getenv("HOME");
  std::string saved = home != nullptr ? home : "";
  ::unsetenv("HOME");
  // Having no place to save is not a failed save: the answer is ok and the switch takes effect in
  // memory.
  EXPECT_EQ(rt::dump(run(hub().set_show_cursor(false))), R"({"ok":true,"showCursor":false})");
  EXPECT_EQ(rt::dump(run(hub().set_high_fps(true))), R"({"fps":60,"highFps":true,"ok":true})");
  EXPECT_FALSE(state_copy().show_cursor);
  if (home != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  }
}

// The higher rate needs both the switch and `h264`. A phone rate of 90 or more gives 120, and so
// does 0 or less, which means not told; 89.9 keeps the base rate. A base of 144 is not lowered to
// 120.
TEST_F(HubFixture, WantedFrameRate) {
  struct Case {
    bool high;
    bool h264;
    double hz;
    std::uint32_t base;
    std::uint32_t want;
  } cases[] = {
      {true, true, 60, 60, 60},    {true, true, 0, 60, 120},   {true, true, 120, 60, 120},
      {true, true, 90, 60, 120},   {true, true, 89.9, 60, 60}, {true, true, -1, 60, 120},
      {true, true, 120, 144, 144}, {true, false, 120, 60, 60}, {false, true, 120, 60, 60},
  };
  for (const auto& c : cases) {
    h264_ = c.h264;
    auto h = make_hub(c.base, hub::Switches{true, true, c.high});
    // The lambda captures nothing and gets the hub and the rate as parameters, so the coroutine
    // does not depend on the lambda object. The state lock is released when it ends, before
    // `wanted_fps` is asked.
    run([](hub::Hub& h, double hz) -> rt::Task<void> {
      auto st = co_await h.state.lock();
      st->mobile_hz = hz;
    }(*h, c.hz));
    EXPECT_EQ(run(h->wanted_fps()), c.want) << c.high << c.h264 << " " << c.hz << " " << c.base;
  }
}

// The answer says 60 because that is the rate in use, while `wanted_fps` already gives 120: no
// phone has told its rate, and an untold rate counts as fast.
TEST_F(HubFixture, HighFpsWhileNothingStreamsOnlyStoresAndPersists) {
  h264_ = true;
  EXPECT_EQ(rt::dump(run(hub().set_high_fps(true))), R"({"fps":60,"highFps":true,"ok":true})");
  EXPECT_EQ(settings_json()["highFps"], true);
  EXPECT_TRUE(state_copy().high_fps);
  EXPECT_FALSE(capture_.is_running());
  EXPECT_EQ(run(hub().state_json())["highFps"], true);
  EXPECT_EQ(run(hub().wanted_fps()), 120u);  // the next device-info picks it up
}

TEST_F(HubFixture, HighFpsRestartsTheFollowingStreamAtTheNewRate) {
  h264_ = true;
  make_ready();
  auto phone = registered_phone(connect(false));
  // A 120 Hz phone starts at 60 because the switch is still off, which leaves room for the restart
  // to show.
  phone->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 120}});
  EXPECT_EQ(phone->next_of("stream-ready")["webrtc"], true);
  EXPECT_EQ(hub().current_fps.load(), 60u);
  auto before = state_copy().change_count;

  EXPECT_EQ(rt::dump(run(hub().set_high_fps(true))), R"({"fps":120,"highFps":true,"ok":true})");
  phone->next_of("stream-ready");
  EXPECT_EQ(state_copy().change_count, before + 1);
  EXPECT_TRUE(capture_.is_running());
  EXPECT_EQ(run(hub().state_json())["fps"], 120);

  // The same value again: persisted, nothing restarted.
  EXPECT_EQ(rt::dump(run(hub().set_high_fps(true))), R"({"fps":120,"highFps":true,"ok":true})");
  // An unchanged count is the sign that the second call did not restart the stream.
  EXPECT_EQ(state_copy().change_count, before + 1);
  EXPECT_EQ(rt::dump(run(hub().set_high_fps(false))), R"({"fps":60,"highFps":false,"ok":true})");
  phone->next_of("stream-ready");
  EXPECT_EQ(settings_json()["highFps"], false);
}

// A phone that reports no refresh rate may be a fast one: with the high frame
// rate on it gets 120, and its rate stays "not told".
TEST_F(HubFixture, DeviceInfoRefreshRateAndTheHighFrameRate) {
  h264_ = true;
  make_ready();
  ASSERT_TRUE(run(hub().set_high_fps(true))["ok"].get<bool>());
  struct Case {
    // Rates are limited before they are stored: 0.25 becomes 1, which is below 90 and gives 60,
    // and 1e9 becomes 240, which gives 120. Zero, a negative rate and a missing one are stored as
    // 0.
    rt::Json refresh;  // null: left out
    double stored;
    std::uint32_t fps;
  } cases[] = {
      {0, 0.0, 120}, {nullptr, 0.0, 120}, {-30, 0.0, 120}, {59.94, 59.94, 60},
      {120, 120.0, 120}, {0.25, 1.0, 60}, {1e9, 240.0, 120},
  };
  auto phone = registered_phone(connect(false));
  for (const auto& c : cases) {
    rt::Json info{{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}};
    if (!c.refresh.is_null()) {
      info["refreshHz"] = c.refresh;
    }
    phone->send(info);
    // Waiting for this reply makes sure the new rate has been applied before the state is read.
    phone->next_of("stream-ready");
    auto st = run(hub().state_json());
    EXPECT_EQ(st["mobileHz"], c.stored) << c.refresh;
    EXPECT_EQ(st["fps"], c.fps) << c.refresh;
  }
}

// A registered phone alone is not enough to start a capture; `capture_display` has to be set as
// well.
TEST_F(HubFixture, ReapplyWithoutADisplayDoesNothing) {
  auto phone = registered_phone(connect(false));
  run(hub().reapply_capture("test"));
  EXPECT_FALSE(capture_.is_running());
  EXPECT_EQ(state_copy().change_count, 1u);
  run(hub().send_to_mobiles({{"type", "marker"}}));
  phone->next_of("marker");
}

TEST_F(HubFixture, ReapplyAnnouncesToEveryPhoneOnce) {
  make_ready();
  auto desk = connect(true);
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  auto a = registered_phone(connect(false));
  auto gone = connect(false);
  gone->send({{"type", "register-mobile"}});
  gone->next_of("your-id");
  // Puts the state in place by hand, as if a stream were running, so no "device-info" is needed.
  // The announcement then takes `rotated` from here.
  with_state([](hub::HubState& st) {
    st.capture_display = 0;
    st.streaming = true;
    st.rotated = true;
  });
  run(hub().reapply_capture("test"));
  EXPECT_EQ(rt::dump(a->next()), R"({"rotated":true,"type":"stream-ready","url":"/stream","webrtc":false})");
  EXPECT_TRUE(capture_.is_running());
  run(hub().send_to_mobiles({{"type", "marker"}}));
  a->next_of("marker");
  run(hub().send_to_host({{"type", "marker"}}));
  // Two join notices, one for each registered phone, come ahead of the marker.
  desk->next_of("mobile-joined");
  desk->next_of("mobile-joined");
  desk->next_of("marker");  // no stream-ready for the desktop page
}
