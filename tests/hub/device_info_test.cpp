// The size a "device-info" asks of the virtual display: landscape, or
// portrait once the display was turned.

#include "fixture.h"
#include "hub/timers.h"
#include "platform/fake/permissions.h"

using namespace hubtest;

namespace {

// The display server answers, or fails every look at its monitors.
void server_answers(bool yes) {
  auto& s = platform::fake::state();
  std::lock_guard lk(s.mu);
  s.monitors_error = yes ? std::string() : std::string("the desktop portal has cast no monitor yet");
}

platform::fake::ApplyCall last_apply() {
  std::lock_guard lk(platform::fake::vdisplay().mu);
  const auto& all = platform::fake::vdisplay().applies;
  return all.empty() ? platform::fake::ApplyCall{} : all.back();
}

}  // namespace

TEST_F(HubFixture, DeviceInfoSizeFollowsTheRotation) {
  make_ready();
  auto phone = registered_phone(connect(false));
  struct Case {
    bool rotated;
    int w, h;
    std::uint32_t want_w, want_h;
  } cases[] = {
      {false, 1080, 2400, 2400, 1080},
      {false, 2400, 1080, 2400, 1080},
      {true, 2400, 1080, 1080, 2400},
      {true, 1080, 2400, 1080, 2400},
  };
  for (const auto& c : cases) {
    with_state([&](hub::HubState& st) { st.rotated = c.rotated; });
    phone->send({{"type", "device-info"}, {"screenW", c.w}, {"screenH", c.h}});
    auto ready = phone->next_of("stream-ready");
    EXPECT_EQ(ready["rotated"], c.rotated);
    auto call = last_apply();
    EXPECT_EQ(call.width, c.want_w) << c.rotated << " " << c.w << "x" << c.h;
    EXPECT_EQ(call.height, c.want_h) << c.rotated << " " << c.w << "x" << c.h;
    auto st = state_copy();
    EXPECT_EQ(st.vd_w, static_cast<std::int32_t>(c.want_w));
    EXPECT_EQ(st.vd_h, static_cast<std::int32_t>(c.want_h));
  }
  phone->hang_up();
}

// Where the pointer cannot enter the display (a grown screen on a server
// without panning) or the desktop takes no injected input at all (a desktop
// portal without a pointer), the phone is told why after its stream is ready
// and the desktop page after the display's status, every time it is so.
TEST_F(HubFixture, ThePhoneAndTheDesktopAreToldWhenTouchCannotReachTheDisplay) {
  make_ready();
  auto desk = connect(true, "desk");
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  auto phone = registered_phone(connect(false));
  desk->next_of("mobile-joined");
  struct Case {
    bool reaches;
    bool input;
    int w;
    const char* told;
  } cases[] = {
      {false, true, 2400, R"({"reaches":false,"reason":"no-panning","type":"pointer-reach"})"},
      {false, true, 2000, R"({"reaches":false,"reason":"no-panning","type":"pointer-reach"})"},
      {true, false, 1900, R"({"reaches":false,"reason":"no-input","type":"pointer-reach"})"},
      {true, true, 1800, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.w);
    {
      std::lock_guard lk(platform::fake::vdisplay().mu);
      platform::fake::vdisplay().pointer_reaches = c.reaches;
    }
    {
      std::lock_guard lk(platform::fake::permission_script().mu);
      platform::fake::permission_script().answer.accessibility = c.input;
    }
    phone->send({{"type", "device-info"}, {"screenW", c.w}, {"screenH", 1080}});
    phone->next_of("stream-ready");
    desk->next_of("vd-status");
    if (c.told != nullptr) {
      EXPECT_EQ(rt::dump(phone->next()), c.told);
      EXPECT_EQ(rt::dump(desk->next()), c.told);
    }
  }
  // A desktop page that opens while it is so is told at once.
  {
    std::lock_guard lk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().pointer_reaches = false;
  }
  phone->send({{"type", "device-info"}, {"screenW", 2200}, {"screenH", 1080}});
  phone->next_of("stream-ready");
  phone->next_of("pointer-reach");
  desk->next_of("vd-status");
  desk->next_of("pointer-reach");
  auto opened = connect(true, "desk");
  opened->send({{"type", "register-host"}});
  opened->next_of("vd-status");
  EXPECT_EQ(rt::dump(opened->next()), R"({"reaches":false,"reason":"no-panning","type":"pointer-reach"})");
  opened->next_of("mobile-joined");
  {
    std::lock_guard lk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().pointer_reaches = true;
  }
  // Reached again: nothing more on either side (the status alone ends the word).
  phone->send({{"type", "device-info"}, {"screenW", 1600}, {"screenH", 1080}});
  phone->next_of("stream-ready");
  opened->next_of("vd-status");
  EXPECT_TRUE(phone->quiet());
  EXPECT_TRUE(opened->quiet());
  phone->hang_up();
}

// A phone that asks while the display is gone, before anything streamed, is
// told so and gets its stream when the display comes back.
TEST_F(HubFixture, APhoneThatAskedWhileTheDisplayWasLostIsAnsweredWhenItComesBack) {
  make_ready();
  auto phone = registered_phone(connect(false));
  hub::ServerWatch watch;
  server_answers(false);
  for (int i = 0; i < hub::SERVER_MISSES_LOST; ++i) {
    EXPECT_FALSE(run(hub::watch_server_tick(hub(), watch)));
  }
  ASSERT_TRUE(state_copy().display_lost);
  EXPECT_TRUE(phone->quiet()) << "nothing streamed: nobody is told";

  phone->send({{"type", "device-info"}, {"screenW", 1080}, {"screenH", 2400}});
  EXPECT_EQ(phone->next_of("stream-stopped").value("reason", ""), "display-lost");
  server_answers(true);
  EXPECT_TRUE(run(hub::watch_server_tick(hub(), watch)));
  EXPECT_EQ(phone->next_of("stream-ready").value("url", ""), "/stream");
  EXPECT_EQ(last_apply().width, 2400u);
  auto st = state_copy();
  EXPECT_FALSE(st.display_lost);
  EXPECT_TRUE(st.streaming);
  EXPECT_TRUE(st.awaiting_stream.empty());
  EXPECT_TRUE(capture_.is_running());
  phone->hang_up();
}

// While the set-up still prepares there may be no monitor to list (the
// desktop portal has none before the user picked one): that is no loss, and a
// phone that asks once it is ready gets its stream.
TEST_F(HubFixture, NoMonitorWhileTheSetUpPreparesIsNoLostDisplay) {
  auto phone = registered_phone(connect(false));
  hub::ServerWatch watch;
  server_answers(false);
  for (int i = 0; i < 2 * hub::SERVER_MISSES_LOST; ++i) {
    EXPECT_FALSE(run(hub::watch_server_tick(hub(), watch)));
  }
  EXPECT_FALSE(state_copy().display_lost);
  server_answers(true);
  make_ready();
  phone->send({{"type", "device-info"}, {"screenW", 1080}, {"screenH", 2400}});
  phone->next_of("stream-ready");
  EXPECT_FALSE(state_copy().display_lost);
  phone->hang_up();
}
