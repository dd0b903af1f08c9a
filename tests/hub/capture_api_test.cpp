// The capture API seen from the phones: a stop tells them, a start that
// starts a stream brings them back, a start while one runs leaves them be.

#include <future>
#include <mutex>

#include "fixture.h"
#include "platform/fake/fake_vdisplay.h"

using namespace hubtest;

namespace {

class CaptureApi : public HubFixture {
 protected:
  // A phone registered whose stream is ready.
  std::unique_ptr<Client> streaming_phone() {
    auto phone = registered_phone(connect(false));
    phone->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}});
    phone->next_of("stream-ready");
    return phone;
  }
};

}  // namespace

TEST_F(CaptureApi, StopTellsThePhonesAndAStartBringsThemBack) {
  make_ready();
  auto phone = streaming_phone();

  run(hub().stop_capture());
  EXPECT_EQ(rt::dump(phone->next()), R"({"reason":"stopped","type":"stream-stopped"})");
  EXPECT_FALSE(capture_.is_running());

  run(hub().start_capture(0));
  EXPECT_EQ(rt::dump(phone->next()), R"({"rotated":false,"type":"stream-ready","url":"/stream","webrtc":false})");
  // Started again while it runs: the phones' streams go on untouched.
  run(hub().start_capture(0));
  run(hub().send_to_mobiles({{"type", "marker"}}));
  EXPECT_EQ(phone->next()["type"], "marker");
}

// The desktop's Stop pressed while a phone's new size restarts capture (the
// display applied, the restart settling) stays a stop: the restart does not
// start capture again behind it.
TEST_F(CaptureApi, AStopDuringAPhonesRestartStaysAStop) {
  make_ready();
  auto phone = streaming_phone();

  std::promise<void> applied;
  auto applied_seen = applied.get_future();
  {
    std::lock_guard lk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().on_apply = [&, once = std::make_shared<std::once_flag>()](const platform::fake::ApplyCall& c) {
      if (c.width == 2000) {
        std::call_once(*once, [&] { applied.set_value(); });
      }
    };
  }
  phone->send({{"type", "device-info"}, {"screenW", 2000}, {"screenH", 1000}});
  ASSERT_EQ(applied_seen.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  run(hub().stop_capture());
  // Whatever restart was under way has ended once its lock is free.
  run([](hub::Hub& h) -> rt::Task<void> { auto done = co_await h.capture_lock.lock(); }(hub()));
  {
    std::lock_guard lk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().on_apply = nullptr;
  }
  EXPECT_FALSE(capture_.is_running());
  EXPECT_FALSE(state_copy().streaming);
  // The phone hears the restart's end first, the stop last.
  std::string last;
  while (last != "stream-stopped" && !::testing::Test::HasFailure()) {
    last = phone->next().value("type", "");
  }
  EXPECT_TRUE(phone->quiet());
}
