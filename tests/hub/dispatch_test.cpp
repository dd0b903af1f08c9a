// "device-info", "webrtc-offer" and the data channel.

#include "fixture.h"

using namespace hubtest;

TEST_F(HubFixture, DeviceInfoWhileSetUpIsPreparing) {
  auto phone = connect(false);
  phone->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 120}});
  EXPECT_EQ(rt::dump(phone->next()),
            R"({"error":"PC 側で仮想ディスプレイを準備中です。しばらくお待ちください…","preparing":true,"type":"vd-error"})");
  auto st = state_copy();
  EXPECT_EQ(st.mobile_w, 0);
  EXPECT_EQ(st.mobile_hz, 0.0);
  EXPECT_FALSE(st.streaming);
}

TEST_F(HubFixture, DeviceInfoAfterSetUpFailed) {
  {
    std::lock_guard lk(platform::fake::state().mu);
    platform::fake::state().monitors_error = "no display server";
  }
  {
    std::lock_guard lk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().supported = false;  // straight to mirroring, which fails
  }
  ASSERT_TRUE(setup_->start());
  ASSERT_TRUE(setup_->wait_idle(30s));
  ASSERT_TRUE(std::holds_alternative<setup::Failure>(setup_->state()));
  auto phone = connect(false);
  phone->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}});
  EXPECT_EQ(rt::dump(phone->next()),
            "{\"error\":\"PC 側の準備に失敗しました（仮想ディスプレイを作成できませんでした）。PC の Quillmar "
            "の画面を確認してください。\",\"failed\":\"仮想ディスプレイを作成できませんでした\",\"preparing\":false,"
            "\"type\":\"vd-error\"}");
  EXPECT_EQ(state_copy().mobile_w, 0);
}

TEST_F(HubFixture, DeviceInfoStartsTheStreamForTheSenderFirst) {
  make_ready();
  auto desk = connect(true, "desk");
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  std::string id_a;
  auto a = registered_phone(connect(false, "a"), &id_a);
  auto b = registered_phone(connect(false, "b"));
  desk->next_of("mobile-joined");
  desk->next_of("mobile-joined");

  b->send({{"type", "device-info"}, {"screenW", 1080}, {"screenH", 2400.7}, {"refreshHz", 59.94}});
  EXPECT_EQ(rt::dump(b->next()), R"({"rotated":false,"type":"stream-ready","url":"/stream","webrtc":false})");
  EXPECT_EQ(a->next()["type"], "stream-ready");
  desk->next_of("vd-status");

  auto log = log_->copy();
  std::vector<std::string> ready_order;
  for (const auto& [who, v] : log) {
    if (v["type"] == "stream-ready") {
      ready_order.push_back(who);
    }
  }
  // Both phones got it once. The hub queues it for the sender first, but the
  // two connections' writers run independently, so the order in which the
  // sockets were written is not a fact to test.
  std::sort(ready_order.begin(), ready_order.end());
  EXPECT_EQ(ready_order, (std::vector<std::string>{"a", "b"}));

  auto st = state_copy();
  EXPECT_TRUE(st.streaming);
  EXPECT_TRUE(st.auto_follow);
  EXPECT_EQ(st.capture_display, std::optional<std::size_t>(run(hub().find_capture_index())));
  EXPECT_EQ(st.capture_display, std::optional<std::size_t>(1));  // the virtual display, right of FAKE0
  EXPECT_EQ(st.mobile_w, 1080);
  EXPECT_EQ(st.mobile_h, 2400);
  EXPECT_DOUBLE_EQ(st.mobile_hz, 59.94);
  EXPECT_GE(st.change_count, 3u);  // two registrations and the stream
  auto status = run(hub().vd_status());
  EXPECT_EQ(st.vd_w, status.width);
  EXPECT_EQ(st.vd_h, status.height);
  EXPECT_TRUE(capture_.is_running());

  // The last phone leaving keeps the stream; only the phone's size goes.
  a->hang_up();
  b->hang_up();
  st = state_copy();
  EXPECT_TRUE(st.streaming);
  EXPECT_EQ(st.mobile_w, 0);
  EXPECT_TRUE(capture_.is_running());
}

TEST_F(HubFixture, DeviceInfoFieldsSaturateAndDefault) {
  make_ready();
  auto phone = registered_phone(connect(false));
  phone->send({{"type", "device-info"}, {"screenW", 1e12}, {"screenH", "wide"}});
  phone->next_of("stream-ready");
  auto st = state_copy();
  EXPECT_EQ(st.mobile_w, 2147483647);
  EXPECT_EQ(st.mobile_h, 1);  // at least a pixel
  EXPECT_EQ(st.mobile_hz, 0.0);  // not given: unknown
}

TEST_F(HubFixture, WebrtcOfferOnlyFromARegisteredPhone) {
  h264_ = false;
  auto desk = connect(true);
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  desk->send({{"type", "webrtc-offer"}, {"sdp", "v=0"}});
  run(hub().send_to_host({{"type", "marker"}}));
  EXPECT_EQ(desk->next()["type"], "marker");  // no reply to the offer

  auto phone = registered_phone(connect(false));
  phone->send({{"type", "webrtc-offer"}});  // no sdp: ignored
  phone->send({{"type", "webrtc-offer"}, {"sdp", "v=0"}});
  EXPECT_EQ(rt::dump(phone->next()), R"({"error":"WebRTC は使えません","type":"webrtc-error"})");
}

TEST_F(HubFixture, MalformedOfferGetsTheReasonWhenH264Works) {
  // A real phone's offer and its answer: tests/hub/webrtc.
  h264_ = true;
  auto phone = registered_phone(connect(false));
  phone->send({{"type", "webrtc-offer"}, {"sdp", "not an offer"}});
  auto reply = phone->next();
  ASSERT_EQ(reply["type"], "webrtc-error") << reply.dump();
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
  EXPECT_NE(reply["error"], "WebRTC は使えません");
  phone->hang_up();  // the answer task's clone of the queue does not keep the session alive
}

TEST_F(HubFixture, DataChannelPointersAndRelease) {
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  auto [tx, rx] = rt::unbounded<rt::Json>();
  auto task = rt::spawn_joinable(runtime_->executor(), hub::data_channel_task(std::move(rx), hub_, "aaaaaaaa"), "dc");
  tx.send_now({{"type", "keyframe"}});
  tx.send_now({{"type", "pointer"}, {"phase", "down"}, {"x", 0.25}, {"y", 0.75}});
  tx.send_now({{"type", "pointer"}, {"phase", "move"}, {"x", 0.5}, {"y", 0.5}, {"pressure", 0.8}});
  tx.reset();  // the peer is gone
  ASSERT_TRUE(run(task.join(5s)));
  auto got = injected_.copy();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second.phase, input::PointerPhase::Down);
  EXPECT_EQ(got[1].second.phase, input::PointerPhase::Move);
  EXPECT_EQ(got[2].second.phase, input::PointerPhase::Up);
  EXPECT_EQ(got[2].second.x, 0.5);
  EXPECT_EQ(got[2].second.pressure, 0.0);
}

TEST_F(HubFixture, DataChannelTaskDoesNotKeepTheHubAlive) {
  auto [tx, rx] = rt::unbounded<rt::Json>();
  std::weak_ptr<hub::Hub> weak = make_hub();
  EXPECT_TRUE(weak.expired());
  auto task = rt::spawn_joinable(runtime_->executor(), hub::data_channel_task(std::move(rx), weak, "aaaaaaaa"), "dc");
  tx.send_now({{"type", "pointer"}, {"phase", "down"}});
  ASSERT_TRUE(run(task.join(5s)));  // ends at the first value once the hub is gone
  EXPECT_TRUE(injected_.copy().empty());
}
