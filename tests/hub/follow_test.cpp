// The display follows the phones: only each phone's newest screen counts,
// resizes never interleave, a phone that asks for the size the display has
// restarts nothing, a phone leaving passes what waits for the display, and
// when the phone the display was sized to leaves, it takes the newest screen
// of the phones that remain.

#include "fixture.h"

using namespace hubtest;

namespace {

// Holds the fake display's resizes until opened, and counts them.
class ApplyGate {
 public:
  explicit ApplyGate(capture::Capture& capture) : capture_(capture) {
    std::lock_guard lk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().on_apply = [this](const platform::fake::ApplyCall& call) { enter(call); };
  }
  ~ApplyGate() {
    release();
    std::lock_guard lk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().on_apply = nullptr;
  }
  ApplyGate(const ApplyGate&) = delete;
  ApplyGate& operator=(const ApplyGate&) = delete;

  void hold() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` resizes have begun.
  bool wait_entered(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return static_cast<int>(calls_.size()) >= n; });
  }
  std::vector<platform::fake::ApplyCall> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int while_capturing() {
    std::lock_guard lk(mu_);
    return while_capturing_;
  }

 private:
  void enter(const platform::fake::ApplyCall& call) {
    std::unique_lock lk(mu_);
    calls_.push_back(call);
    if (capture_.is_running()) {
      ++while_capturing_;  // another restart's start came in between
    }
    cv_.notify_all();
    cv_.wait_for(lk, 20s, [&] { return open_; });
  }

  capture::Capture& capture_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<platform::fake::ApplyCall> calls_;
  int while_capturing_ = 0;
};

rt::Json screen(int w, int h) { return rt::Json{{"type", "device-info"}, {"screenW", w}, {"screenH", h}}; }

}  // namespace

TEST_F(HubFixture, OnlyTheNewestScreenIsAppliedAndResizesNeverInterleave) {
  make_ready();
  ApplyGate gate(capture_);
  auto a = registered_phone(connect(false, "a"));
  auto b = registered_phone(connect(false, "b"));
  gate.hold();
  a->send(screen(2400, 1080));
  ASSERT_TRUE(gate.wait_entered(1));
  // While a's resize is under way, b tells three screens: only its last counts.
  b->send(screen(1000, 500));
  b->send(screen(1100, 600));
  b->send(screen(1280, 720));
  b->send({{"type", "register-mobilex"}});  // a round trip: b's messages were all taken
  for (int i = 0; i < 200 && state_copy().screens_told < 4; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(state_copy().screens_told, 4u);
  gate.release();

  a->next_of("stream-ready");  // a's own stream
  EXPECT_EQ(b->next()["type"], "stream-ready");
  a->next_of("stream-ready");  // and the one the newest screen made
  EXPECT_EQ(b->next()["type"], "stream-ready");

  auto calls = gate.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].width, 2400u);
  EXPECT_EQ(calls[1].width, 1280u);
  EXPECT_EQ(calls[1].height, 720u);
  EXPECT_EQ(gate.while_capturing(), 0);
  auto st = state_copy();
  EXPECT_EQ(st.mobile_w, 1280);
  EXPECT_EQ(st.vd_w, 1280);
  EXPECT_TRUE(capture_.is_running());
}

TEST_F(HubFixture, AScreenOfTheSizeTheDisplayHasRestartsNothing) {
  make_ready();
  ApplyGate gate(capture_);
  auto a = registered_phone(connect(false, "a"));
  a->send(screen(2400, 1080));
  a->next_of("stream-ready");
  const auto changes = state_copy().change_count;

  // Another phone of that size, and the first one again (a reload).
  auto b = registered_phone(connect(false, "b"));
  b->send(screen(1080, 2400));
  b->next_of("stream-ready");
  a->send(screen(2400, 1080));
  a->next_of("stream-ready");
  EXPECT_EQ(gate.calls().size(), 1u);
  EXPECT_TRUE(capture_.is_running());
  // b only was answered: a's stream went on without a word.
  run(hub().send_to_mobiles({{"type", "marker"}}));
  EXPECT_EQ(b->next()["type"], "marker");

  // A new size does restart, and every phone hears of it.
  b->send(screen(1280, 720));
  b->next_of("stream-ready");
  EXPECT_EQ(a->next()["type"], "marker");
  a->next_of("stream-ready");
  EXPECT_EQ(gate.calls().size(), 2u);
  EXPECT_GT(state_copy().change_count, changes);
}

TEST_F(HubFixture, ALeavingPhonePassesAResizeUnderWay) {
  make_ready();
  auto desk = connect(true, "desk");
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  ApplyGate gate(capture_);
  std::string id;
  auto a = registered_phone(connect(false, "a"), &id);
  desk->next_of("mobile-joined");
  gate.hold();
  a->send(screen(2400, 1080));
  ASSERT_TRUE(gate.wait_entered(1));
  a->hang_up();  // returns once the hub has let the phone go
  auto left = desk->next_of("mobile-left");
  EXPECT_EQ(left["id"], id);
  EXPECT_TRUE(state_copy().screens.empty());
  gate.release();
  desk->next_of("vd-status");  // the resize went on to its end
}

TEST_F(HubFixture, TheDisplayTakesTheNewestScreenOfThePhonesThatRemain) {
  make_ready();
  ApplyGate gate(capture_);
  auto a = registered_phone(connect(false, "a"));
  auto b = registered_phone(connect(false, "b"));
  auto c = registered_phone(connect(false, "c"));
  a->send(screen(2400, 1080));
  a->next_of("stream-ready");
  b->next_of("stream-ready");
  c->next_of("stream-ready");
  b->send(screen(1280, 720));
  for (auto* p : {b.get(), a.get(), c.get()}) {
    p->next_of("stream-ready");
  }
  c->send(screen(1600, 900));
  for (auto* p : {c.get(), a.get(), b.get()}) {
    p->next_of("stream-ready");
  }
  ASSERT_EQ(gate.calls().size(), 3u);

  // A phone leaving that the display was not sized to changes nothing.
  b->hang_up();
  run(hub().send_to_mobiles({{"type", "marker"}}));
  EXPECT_EQ(a->next()["type"], "marker");
  EXPECT_EQ(gate.calls().size(), 3u);

  // The one it was sized to: the display takes a's, the newest left.
  c->hang_up();
  a->next_of("stream-ready");
  auto calls = gate.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].width, 2400u);
  EXPECT_EQ(calls[3].height, 1080u);
  auto st = state_copy();
  EXPECT_EQ(st.vd_w, 2400);
  EXPECT_EQ(st.mobile_w, 2400);

  // The last phone leaving keeps the display and the stream.
  a->hang_up();
  st = state_copy();
  EXPECT_TRUE(st.streaming);
  EXPECT_EQ(st.mobile_w, 0);
  EXPECT_EQ(gate.calls().size(), 4u);
  EXPECT_TRUE(capture_.is_running());
}

TEST_F(HubFixture, ADisplayTheApiStartedDoesNotFollowALeavingPhone) {
  make_ready();
  ApplyGate gate(capture_);
  auto a = registered_phone(connect(false, "a"));
  auto b = registered_phone(connect(false, "b"));
  a->send(screen(2400, 1080));
  a->next_of("stream-ready");
  b->next_of("stream-ready");
  b->send(screen(1280, 720));
  b->next_of("stream-ready");
  a->next_of("stream-ready");
  run(hub().start_capture(0));  // the desktop chose a display: phones no longer size it
  b->hang_up();
  run(hub().send_to_mobiles({{"type", "marker"}}));
  EXPECT_EQ(a->next()["type"], "marker");
  EXPECT_EQ(gate.calls().size(), 2u);
}
