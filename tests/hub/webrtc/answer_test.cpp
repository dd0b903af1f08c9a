// A phone's "webrtc-offer" through the hub: a real webrtcbin phone gets its
// answer, connects, and its control channel drives the pointer; the phone
// leaving closes its peer and lets go of a press held over the channel.

#include <stdlib.h>

#include "hub/fixture.h"
#include "receiver.h"

using namespace hubtest;

namespace {

class HubWebrtc : public HubFixture {
 protected:
  void SetUp() override {
    ::setenv("QUILLMAR_RTC_LOOPBACK", "1", 1);  // the answer offers 127.0.0.1
    HubFixture::SetUp();
    h264_ = true;
  }

  bool wait_injected(std::size_t n, std::chrono::milliseconds limit) { return injected_.wait_for(n, limit); }
};

TEST_F(HubWebrtc, OfferGetsAnAnswerAndTheChannelDrivesThePointer) {
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  auto phone = connect(false);
  phone->send({{"type", "register-mobile"}});
  const std::string id = phone->next_of("your-id")["id"].get<std::string>();
  phone->next_of("panel-view");

  rtc_test::Receiver receiver;
  phone->send({{"type", "webrtc-offer"}, {"sdp", receiver.offer()}});
  auto reply = phone->next();
  ASSERT_EQ(reply["type"], "webrtc-answer") << reply.dump();
  ASSERT_EQ(reply.size(), 2u) << reply.dump();
  const std::string sdp = reply["sdp"].get<std::string>();
  EXPECT_EQ(sdp.rfind("v=0\r\n", 0), 0u);
  EXPECT_NE(sdp.find("a=rtpmap:102 H264/90000"), std::string::npos) << sdp;
  EXPECT_NE(sdp.find("a=sendonly"), std::string::npos);
  EXPECT_TRUE(run(hub().rtc->has_peer(id)));

  receiver.apply_answer(sdp);
  ASSERT_TRUE(receiver.wait_connected(15s));
  ASSERT_TRUE(receiver.wait_channel_open(10s));

  receiver.send_text(R"({"phase":"down","type":"pointer","x":0.25,"y":0.75,"pressure":0.6})");
  receiver.send_text(R"({"phase":"move","type":"pointer","x":0.5,"y":0.5})");
  ASSERT_TRUE(wait_injected(2, 5s));
  auto got = injected_.copy();
  EXPECT_EQ(got[0].first, (input::ScreenRect{0, 0, 1920, 1080}));
  EXPECT_EQ(got[0].second, (input::PointerSample{0.25, 0.75, 0.6, 0, 0, input::PointerPhase::Down, false}));
  EXPECT_EQ(got[1].second.phase, input::PointerPhase::Move);

  // The phone leaves with the finger down: its peer goes, and the press is
  // released exactly once (by the hub or by the data channel's end).
  phone->hang_up();
  EXPECT_FALSE(run(hub().rtc->has_peer(id)));
  ASSERT_TRUE(wait_injected(3, 5s));
  got = injected_.copy();
  EXPECT_EQ(got[2].second.phase, input::PointerPhase::Up);
  EXPECT_EQ(got[2].second.x, 0.5);
  EXPECT_EQ(got[2].second.pressure, 0.0);
  EXPECT_FALSE(injected_.wait_for(4, 300ms)) << "a second release";  // it would come right after the first
}

TEST_F(HubWebrtc, AnOfferWithoutH264GetsTheReasonFromTheWebrtcObject) {
  auto phone = registered_phone(connect(false));
  rtc_test::ReceiverConfig vp8;
  vp8.video_caps = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
  rtc_test::Receiver receiver(vp8);
  phone->send({{"type", "webrtc-offer"}, {"sdp", receiver.offer()}});
  auto reply = phone->next();
  ASSERT_EQ(reply["type"], "webrtc-error") << reply.dump();
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_FALSE(reply["error"].get<std::string>().empty());
  EXPECT_NE(reply["error"], "WebRTC は使えません");  // that text is for a missing encoder
}

}  // namespace
