// A virtual display that refuses the high frame rate: the hub tries 60 once
// more, and the rate that took effect is what capture and the API use.

#include "fixture.h"

using namespace hubtest;

namespace {

// Copies the applies recorded after the first `from` while holding the fake display's mutex, so
// the caller can index the result without the lock. Clamping `from` to the list's size gives an
// empty result, not a range past the end. With three applies recorded and `from` 1, the last two
// come back.
std::vector<platform::fake::ApplyCall> applies_since(std::size_t from) {
  std::lock_guard lk(platform::fake::vdisplay().mu);
  const auto& all = platform::fake::vdisplay().applies;
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// Serves as a mark: a test takes it just before the step it checks and hands it to applies_since,
// so applies made earlier do not count.
std::size_t applies_so_far() {
  std::lock_guard lk(platform::fake::vdisplay().mu);
  return platform::fake::vdisplay().applies.size();
}

// Queues one error for each coming apply, in order. With one error queued the first apply fails
// and the next succeeds; with two, the retry fails as well.
void refuse_next_applies(std::initializer_list<const char*> errors) {
  std::lock_guard lk(platform::fake::vdisplay().mu);
  for (const char* e : errors) {
    platform::fake::vdisplay().apply_errors.emplace_back(e);
  }
}

}  // namespace

class Fallback : public HubFixture {
 protected:
  // A fast phone with the high-frame-rate switch on: the hub wants 120.
  void SetUp() override {
    // The order matters: hub() and connect() build a default hub when hub_ is still empty, so this
    // one, with its own switches, has to be in place before either is called.
    HubFixture::SetUp();
    h264_ = true;
    hub_ = make_hub(60, hub::Switches{true, true, true});
    make_ready();
    phone_ = registered_phone(connect(false));
    // A fatal failure here keeps the test body from running. The hub was made with 60, so 120 can
    // only come from the switch and the probe set above.
    ASSERT_EQ(run(hub().wanted_fps()), 120u);
  }
  void TearDown() override {
    // The phone goes first because the base TearDown expects every session to have ended.
    phone_->hang_up();
    HubFixture::TearDown();
  }
  std::unique_ptr<Client> phone_;
};

TEST_F(Fallback, RefusedHighRateRunsAtSixty) {
  const auto before = applies_so_far();
  refuse_next_applies({"no 120 Hz mode"});
  phone_->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 120}});
  // The whole text is compared: the phone gets an ordinary stream-ready as its first message and
  // hears nothing of the refused 120. Reading it also makes the test wait until the resize is over
  // before it looks at the calls.
  EXPECT_EQ(rt::dump(phone_->next()), R"({"rotated":false,"type":"stream-ready","url":"/stream","webrtc":true})");

  auto calls = applies_since(before);
  // Fatal, because calls[0] and calls[1] are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].width, 2400u);
  EXPECT_EQ(calls[0].height, 1080u);
  EXPECT_EQ(calls[0].refresh, 120);
  EXPECT_EQ(calls[1].width, 2400u);
  EXPECT_EQ(calls[1].height, 1080u);
  EXPECT_EQ(calls[1].refresh, 60);

  // The rate in effect is 60 although the wanted one is still 120; the API's "fps" has to follow
  // the former.
  EXPECT_EQ(hub().current_fps.load(), 60u);
  EXPECT_EQ(run(hub().state_json())["fps"], 60);
  EXPECT_TRUE(capture_.is_running());
  auto st = state_copy();
  EXPECT_TRUE(st.streaming);
  EXPECT_EQ(st.vd_w, 2400);
  EXPECT_EQ(st.vd_h, 1080);
}

TEST_F(Fallback, AcceptedHighRateIsKept) {
  const auto before = applies_so_far();
  phone_->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 120}});
  phone_->next_of("stream-ready");
  auto calls = applies_since(before);
  // A single call shows that the 60 attempt is made only after a refusal.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].refresh, 120);
  EXPECT_EQ(hub().current_fps.load(), 120u);
  EXPECT_EQ(run(hub().state_json())["fps"], 120);
}

TEST_F(Fallback, BothRatesRefusedIsTheSecondError) {
  const auto before = applies_so_far();
  refuse_next_applies({"no 120 Hz mode", "no 60 Hz mode either"});
  phone_->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 120}});
  auto reply = phone_->next();
  // Stops here on any other reply, since the error text read next would be absent from it.
  ASSERT_EQ(reply["type"], "vd-error") << reply.dump();
  const auto error = reply["error"].get<std::string>();
  EXPECT_NE(error.find("@60"), std::string::npos) << error;  // the first error is dropped
  EXPECT_EQ(error.find("@120"), std::string::npos) << error;
  EXPECT_EQ(applies_since(before).size(), 2u);
  EXPECT_EQ(hub().current_fps.load(), 60u);  // as it was
  EXPECT_FALSE(state_copy().streaming);
}

TEST_F(Fallback, AtSixtyARefusalIsNotRetried) {
  // With the switch off the wanted rate is 60, so the first attempt is already at the fallback
  // rate and one queued error is enough to end in vd-error.
  with_state([](hub::HubState& st) { st.high_fps = false; });
  const auto before = applies_so_far();
  refuse_next_applies({"no mode"});
  phone_->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 120}});
  EXPECT_EQ(phone_->next()["type"], "vd-error");
  auto calls = applies_since(before);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].refresh, 60);
}

TEST_F(Fallback, SwitchingOnWhileStreamingReportsTheRateThatTookEffect) {
  // The stream has to start at 60 so that switching on later is a real change of the wanted rate.
  with_state([](hub::HubState& st) { st.high_fps = false; });
  phone_->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 120}});
  phone_->next_of("stream-ready");
  ASSERT_EQ(hub().current_fps.load(), 60u);

  // Marked after the first stream is up, so only the restart's two applies are counted.
  const auto before = applies_so_far();
  refuse_next_applies({"no 120 Hz mode"});
  // The restart is attempted (the wanted rate differs), the display runs at 60.
  EXPECT_EQ(rt::dump(run(hub().set_high_fps(true))), R"({"fps":60,"highFps":true,"ok":true})");
  phone_->next_of("stream-ready");
  auto calls = applies_since(before);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].refresh, 120);
  EXPECT_EQ(calls[1].refresh, 60);
  EXPECT_TRUE(capture_.is_running());
  // The setting keeps the user's choice, while the reply's "fps" tells what the display accepted:
  // true and 60 side by side are correct here.
  EXPECT_EQ(settings_json()["highFps"], true);
}

TEST_F(Fallback, ARestartWhoseResizeFailsStillRestartsAtTheOldRate) {
  with_state([](hub::HubState& st) { st.high_fps = false; });
  phone_->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 120}});
  phone_->next_of("stream-ready");
  // Remembered before the failed restart, to show that capture comes back on the same display.
  const auto display = state_copy().capture_display;

  // Both 120 and 60 are refused, so the display is never resized. The switch still answers ok and
  // a new stream-ready goes out, because capture starts again on the display as it was.
  refuse_next_applies({"no 120 Hz mode", "no 60 Hz mode either"});
  EXPECT_EQ(rt::dump(run(hub().set_high_fps(true))), R"({"fps":60,"highFps":true,"ok":true})");
  phone_->next_of("stream-ready");
  EXPECT_EQ(hub().current_fps.load(), 60u);
  EXPECT_TRUE(capture_.is_running());
  // The hub's state and the capture object each hold the display, so both are checked.
  EXPECT_EQ(state_copy().capture_display, display);
  EXPECT_EQ(capture_.display(), display);
}
