// Our answerer against a webrtcbin receiver in the same process, over
// loopback: negotiation, frames, the playout-delay extension, the control
// channel, refusals, replacement of a phone's peer and the connection limit.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "rt/logging.h"
#include "receiver.h"
#include "rt/runtime.h"
#include "rtc/rtc.h"
#include "rtc/datachannel.h"
#include "rtc/rate_control.h"
#include "capture/h264/rate.h"
#include "capture/h264/h264_support.h"
#include "x264.h"

namespace {

using namespace std::chrono_literals;

std::string g_log_path;

std::string log_text() {
  std::ifstream in(g_log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

// Waits until the log holds `what` at least `n` times.
bool wait_log(const std::string& what, std::chrono::milliseconds limit, std::size_t n = 1) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_of(log_text(), what) >= n) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool has_idr(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 4 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) {
      return true;
    }
  }
  return false;
}

// Stands in for the encoder thread: a picture every 33 ms, a keyframe when
// one is requested. With `use_rate`, each access unit is filled up with filler
// data to what the rate limit of the moment allows, as an encoder of a
// changing screen spends its rate.
class FakeEncoder {
 public:
  explicit FakeEncoder(capture::SharedRef shared, std::chrono::nanoseconds keyframe_duration = 33ms,
                       bool use_rate = false)
      : shared_(std::move(shared)), keyframe_duration_(keyframe_duration), use_rate_(use_rate) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeEncoder() {
    stop_ = true;
    thread_.join();
  }
  int forced() const { return forced_.load(); }

 private:
  void run() {
    rtc_test::X264 enc(320, 240);
    while (!stop_) {
      bool key = shared_->keyframe_requested.exchange(false);
      auto out = enc.encode(key);
      if (key) {
        ++forced_;
      }
      if (!out.bytes.empty() && use_rate_) {
        // Filler data (NAL unit type 12): 0xff bytes and the stop bit.
        const std::size_t want = shared_->bit_rate_limit.load() / 8 / 30;
        if (want > out.bytes.size() + 6) {
          const std::uint8_t head[] = {0, 0, 0, 1, 12};
          out.bytes.insert(out.bytes.end(), std::begin(head), std::end(head));
          out.bytes.resize(want - 1, 0xff);
          out.bytes.push_back(0x80);
        }
      }
      if (!out.bytes.empty()) {
        auto s = std::make_shared<capture::h264::H264Sample>();
        s->data = std::make_shared<const std::vector<std::uint8_t>>(std::move(out.bytes));
        s->keyframe = out.keyframe;
        s->duration = out.keyframe ? keyframe_duration_ : std::chrono::nanoseconds(33ms);
        s->seq = ++shared_->sample_seq;
        s->generation = 1;
        shared_->h264_tx.send(std::move(s));
      }
      std::this_thread::sleep_for(33ms);
    }
  }
  capture::SharedRef shared_;
  std::chrono::nanoseconds keyframe_duration_;
  bool use_rate_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> forced_{0};
  std::thread thread_;
};

class PeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char path[] = "/tmp/rtc-peer-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    g_log_path = path;
    qlog::Config config;
    config.color = false;
    qlog::install(config, fdopen(fd, "w"));
  }
  static void TearDownTestSuite() {
    if (::testing::UnitTest::GetInstance()->failed_test_count() == 0) {
      std::remove(g_log_path.c_str());  // kept when something failed, for a look
    }
  }

  rtc::Options options(std::chrono::steady_clock::duration connect_limit = 15s) {
    rtc::Options o;
    o.local_addresses = {"127.0.0.1"};
    o.connect_limit = connect_limit;
    return o;
  }

  rt::Result<std::string> answer(rtc::Rtc& r, const std::string& id, const std::string& offer,
                                 const rt::Sender<rt::Json>& to_hub) {
    // (optional: co_spawn needs a default-constructible result)
    auto run = [&]() -> rt::Task<std::optional<rt::Result<std::string>>> { co_return co_await r.answer(id, offer, to_hub); };
    return *runtime.block_on(run());
  }

  std::optional<rt::Json> next_hub_value(rt::Receiver<rt::Json>& rx, std::chrono::milliseconds limit) {
    auto got = runtime.block_on(rt::with_timeout(limit, rx.recv()));
    return got ? *got : std::nullopt;
  }

  bool hub_channel_closes(rt::Receiver<rt::Json>& rx, std::chrono::milliseconds limit) {
    auto got = runtime.block_on(rt::with_timeout(limit, rx.recv()));
    return got && !got->has_value();
  }

  rt::Runtime runtime{4};
  capture::Capture capture;
  std::optional<FakeEncoder> encoder{std::in_place, capture.shared()};
};

TEST_F(PeerTest, AnswersStreamsAndServesTheControlChannel) {
  auto rtc = std::make_shared<rtc::Rtc>(capture, options());
  auto [to_hub, hub_rx] = rt::unbounded<rt::Json>();
  {
    rtc_test::Receiver phone;
    auto sdp = answer(*rtc, "p1", phone.offer(), to_hub);
    ASSERT_TRUE(sdp.ok()) << sdp.error().chain();
    // One complete send-only H.264 answer, bundled, with the extension.
    EXPECT_NE(sdp->find("m=video 9 UDP/TLS/RTP/SAVPF 102"), std::string::npos) << *sdp;
    EXPECT_NE(sdp->find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"),
              std::string::npos);
    EXPECT_NE(sdp->find("msid:quillmar screen"), std::string::npos);
    EXPECT_EQ(count_of(*sdp, "a=rtpmap:"), count_of(*sdp, "rtx/90000") + 1);  // H.264 and its repair only
    EXPECT_NE(sdp->find("a=rtpmap:102 H264/90000"), std::string::npos);
    EXPECT_NE(sdp->find("packetization-mode=1"), std::string::npos);
    EXPECT_NE(sdp->find("a=sendonly"), std::string::npos);
    EXPECT_NE(sdp->find("a=group:BUNDLE"), std::string::npos);
    EXPECT_NE(sdp->find("a=extmap:4 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"), std::string::npos);
    EXPECT_NE(sdp->find("a=candidate:"), std::string::npos);
    EXPECT_EQ(sdp->find("VP8"), std::string::npos);
    EXPECT_TRUE(runtime.block_on(rtc->has_peer("p1")));
    EXPECT_TRUE(wait_log("rtc[p1]: 候補 offer=", 1s));

    phone.apply_answer(*sdp);
    ASSERT_TRUE(phone.wait_connected(10s));
    ASSERT_TRUE(phone.wait_frames(30, 10s));
    EXPECT_TRUE(wait_log("rtc[p1]: つながりました", 2s));

    // The first frame is a keyframe and every frame decodes.
    auto frames = phone.frames();
    EXPECT_TRUE(has_idr(frames.front()));
    capture::h264::testing::Decoder dec;
    ASSERT_TRUE(dec.ok());
    std::size_t decoded = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto pictures = dec.decode(frames[i]);
      ASSERT_TRUE(pictures.ok()) << "frame " << i << " of " << frames.size() << ": " << pictures.error().chain();
      for (const auto& p : *pictures) {
        EXPECT_EQ(p.width, 320);
      }
      decoded += pictures->size();
    }
    EXPECT_GE(decoded, 29u);
    EXPECT_GT(phone.packets(), 0u);
    EXPECT_EQ(phone.packets_with_zero_playout_delay(), phone.packets());

    // The control channel: objects to the hub unchanged, text or binary; a
    // keyframe request reaches the encoder instead.
    ASSERT_TRUE(phone.wait_channel_open(5s));
    phone.send_text(R"({"phase":"down","type":"pointer","x":0.25,"y":0.75})");
    auto v = next_hub_value(hub_rx, 5s);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, rt::Json::parse(R"({"phase":"down","type":"pointer","x":0.25,"y":0.75})"));
    phone.send_bytes(R"({"type":"pointer","x":0.5,"y":0.5,"phase":"up"})");
    v = next_hub_value(hub_rx, 5s);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, rt::Json::parse(R"({"type":"pointer","x":0.5,"y":0.5,"phase":"up"})"));

    int forced = encoder->forced();
    std::size_t idrs = 0;
    for (const auto& au : phone.frames()) {
      idrs += has_idr(au) ? 1 : 0;
    }
    phone.send_text(R"({"type":"keyframe"})");
    phone.send_text("not json");
    phone.send_text(R"({"type":"Keyframe"})");
    v = next_hub_value(hub_rx, 5s);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, rt::Json::parse(R"({"type":"Keyframe"})"));  // keyframe itself did not come here
    for (int i = 0; i < 100 && encoder->forced() <= forced; ++i) {
      std::this_thread::sleep_for(20ms);  // the encoder looks once a picture
    }
    EXPECT_GT(encoder->forced(), forced);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::size_t now_idrs = idrs;
    while (now_idrs <= idrs && std::chrono::steady_clock::now() < deadline) {
      phone.wait_frames(phone.frames().size() + 1, 1s);
      now_idrs = 0;
      for (const auto& au : phone.frames()) {
        now_idrs += has_idr(au) ? 1 : 0;
      }
    }
    EXPECT_GT(now_idrs, idrs);

    // The phone leaves: the peer is closed and its task ends.
    runtime.block_on(rtc->close("p1"));
    EXPECT_FALSE(runtime.block_on(rtc->has_peer("p1")));
    EXPECT_TRUE(wait_log("rtc[p1]: 切断", 5s));
  }
  // With the peer gone, the hub's queue ends (the hub then releases a held pointer).
  to_hub.reset();
  EXPECT_TRUE(hub_channel_closes(hub_rx, 5s));
}

TEST_F(PeerTest, RefusesOffersWithoutH264AndMalformedOffers) {
  auto rtc = std::make_shared<rtc::Rtc>(capture, options());
  auto [to_hub, hub_rx] = rt::unbounded<rt::Json>();
  rtc_test::ReceiverConfig vp8;
  vp8.video_caps = "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
  rtc_test::Receiver phone(vp8);
  auto r = answer(*rtc, "p2", phone.offer(), to_hub);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "ブラウザが H.264 を受けられません");
  EXPECT_FALSE(runtime.block_on(rtc->has_peer("p2")));

  auto bad = answer(*rtc, "p2", "hello", to_hub);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "offer の SDP");
  EXPECT_FALSE(runtime.block_on(rtc->has_peer("p2")));
}

TEST_F(PeerTest, SecondOfferFromThePhoneReplacesTheFirst) {
  auto rtc = std::make_shared<rtc::Rtc>(capture, options());
  auto [to_hub, hub_rx] = rt::unbounded<rt::Json>();
  rtc_test::Receiver first;
  auto a1 = answer(*rtc, "p3", first.offer(), to_hub);
  ASSERT_TRUE(a1.ok()) << a1.error().chain();
  first.apply_answer(*a1);
  ASSERT_TRUE(first.wait_connected(10s));
  ASSERT_TRUE(first.wait_frames(3, 10s));

  rtc_test::Receiver second;
  auto a2 = answer(*rtc, "p3", second.offer(), to_hub);
  ASSERT_TRUE(a2.ok()) << a2.error().chain();
  // The first connection was closed before the second was built; its task
  // ends without removing the new entry.
  EXPECT_TRUE(wait_log("rtc[p3]: 切断", 5s));
  EXPECT_TRUE(runtime.block_on(rtc->has_peer("p3")));

  second.apply_answer(*a2);
  ASSERT_TRUE(second.wait_connected(10s));
  ASSERT_TRUE(second.wait_frames(10, 10s));
  EXPECT_TRUE(has_idr(second.frames().front()));
  EXPECT_EQ(count_of(log_text(), "rtc[p3]: 切断"), 1u);
  runtime.block_on(rtc->close("p3"));
  EXPECT_TRUE(wait_log("rtc[p3]: 切断", 5s, 2));
}

TEST_F(PeerTest, PeerThatNeverConnectsIsDroppedAfterTheLimit) {
  auto rtc = std::make_shared<rtc::Rtc>(capture, options(1s));
  auto [to_hub, hub_rx] = rt::unbounded<rt::Json>();
  rtc_test::Receiver phone;
  auto a = answer(*rtc, "p4", phone.offer(), to_hub);  // the answer never reaches the phone
  ASSERT_TRUE(a.ok()) << a.error().chain();
  EXPECT_TRUE(runtime.block_on(rtc->has_peer("p4")));
  ASSERT_TRUE(wait_log("rtc[p4]: 1s 以内につながりませんでした", 5s));
  ASSERT_TRUE(wait_log("rtc[p4]: 切断", 5s));
  auto text = log_text();
  EXPECT_LT(text.find("rtc[p4]: 1s 以内につながりませんでした"), text.find("rtc[p4]: 切断"));
  EXPECT_NE(text.find("WARN quillmar::rtc: rtc[p4]: 1s 以内につながりませんでした"), std::string::npos);
  EXPECT_FALSE(runtime.block_on(rtc->has_peer("p4")));
}

}  // namespace

namespace {

// An encoder's first sample after idling lasts the whole idle time; that must
// not hold back the samples after it.
TEST_F(PeerTest, LongSampleDurationsDoNotDelayLaterSamples) {
  encoder.reset();
  encoder.emplace(capture.shared(), 60s);
  auto rtc = std::make_shared<rtc::Rtc>(capture, options());
  auto [to_hub, hub_rx] = rt::unbounded<rt::Json>();
  rtc_test::Receiver phone;
  auto a = answer(*rtc, "p5", phone.offer(), to_hub);
  ASSERT_TRUE(a.ok()) << a.error().chain();
  phone.apply_answer(*a);
  ASSERT_TRUE(phone.wait_connected(10s));
  EXPECT_TRUE(phone.wait_frames(20, 10s));
  runtime.block_on(rtc->close("p5"));
}

// The phone's channel is bounded as "/ws" is: a message over the limit, or
// more waiting for a hub that does not take them than the queue holds,
// closes the channel; what came before is handled.
TEST_F(PeerTest, TheControlChannelsInputIsBounded) {
  struct Case {
    const char* what;
    std::size_t size;  // of each message
    int count;
  };
  const Case cases[] = {
      {"one message over the limit", rtc::CHANNEL_MESSAGE_LIMIT + 1, 1},
      {"more waiting than the queue holds", rtc::CHANNEL_MESSAGE_LIMIT - 100,
       static_cast<int>(rtc::CHANNEL_QUEUE_LIMIT / (rtc::CHANNEL_MESSAGE_LIMIT - 100)) + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rtc = std::make_shared<rtc::Rtc>(capture, options());
    // A hub that holds one message and takes none.
    auto [to_hub, hub_rx] = rt::bounded<rt::Json>(1);
    rtc_test::Receiver phone;
    auto a = answer(*rtc, "p8", phone.offer(), to_hub);
    ASSERT_TRUE(a.ok()) << a.error().chain();
    phone.apply_answer(*a);
    ASSERT_TRUE(phone.wait_connected(10s));
    ASSERT_TRUE(phone.wait_channel_open(10s));
    ASSERT_EQ(phone.send_text(R"({"type":"pointer","first":true})"), "");
    const std::string head = R"({"type":"pointer","pad":")";
    const std::string message = head + std::string(c.size - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(message.size(), c.size);
    for (int i = 0; i < c.count; ++i) {
      ASSERT_EQ(phone.send_text(message), "");
    }
    EXPECT_TRUE(phone.wait_channel_closed(15s));
    // What came before the fault was handed on.
    auto first = hub_rx.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, rt::Json::parse(R"({"type":"pointer","first":true})"));
    EXPECT_TRUE(wait_log("rtc[p8]: DataChannel のメッセージが", 5s, &c == &cases[0] ? 1 : 2));
    runtime.block_on(rtc->close("p8"));
  }
}

// The encoder's rate follows what the receiver reports: up on a clear link
// while the stream uses it, down when half of the packets are lost, up
// again once they pass, never under the floor nor over the ceiling. The phone
// offers transport-wide feedback as Chromium does; the stream carries the
// sequence numbers it needs. (Receiver reports alone, which this receiver
// sends every 5 s or so, are the rate control's own test.)
TEST_F(PeerTest, TheRateFollowsTheLossTheReceiverReportsWithinItsBounds) {
  encoder.reset();
  encoder.emplace(capture.shared(), 33ms, true);
  auto rtc = std::make_shared<rtc::Rtc>(capture, options());
  auto [to_hub, hub_rx] = rt::unbounded<rt::Json>();
  rtc_test::ReceiverConfig config;
  config.video_caps += rtc_test::TWCC_CAPS;
  rtc_test::Receiver phone(config);
  auto a = answer(*rtc, "p7", phone.offer(), to_hub);
  ASSERT_TRUE(a.ok()) << a.error().chain();
  EXPECT_NE(a->find("a=rtcp-fb:102 transport-cc"), std::string::npos) << *a;
  EXPECT_NE(a->find("transport-wide-cc-extensions-01"), std::string::npos) << *a;
  auto& limit = capture.shared()->bit_rate_limit;
  const std::uint32_t start = limit.load();
  EXPECT_EQ(start, rtc::START_BIT_RATE);  // nothing known of the link yet
  phone.apply_answer(*a);
  ASSERT_TRUE(phone.wait_connected(10s));
  ASSERT_TRUE(phone.wait_frames(5, 10s));
  std::uint32_t lowest = start;
  std::uint32_t highest = start;
  // Waits until `pred` holds for the limit, noting how far it went.
  auto until = [&](auto pred, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::uint32_t now = limit.load();
      lowest = std::min(lowest, now);
      highest = std::max(highest, now);
      if (pred(now)) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  // Feedback moves the rate (up, unless this loaded machine loses packets
  // on its own meanwhile).
  EXPECT_TRUE(until([&](std::uint32_t r) { return r != start; }, 10s)) << "no feedback reached the rate";
  EXPECT_GT(phone.packets_with_twcc_seqnum(), 0u);
  const std::uint32_t before_loss = limit.load();
  phone.drop_share(0.5);
  EXPECT_TRUE(until([&](std::uint32_t r) { return r < before_loss / 2; }, 10s)) << "loss lowers the rate";
  phone.drop_share(0);
  const std::uint32_t after_loss = lowest;
  EXPECT_TRUE(until([&](std::uint32_t r) { return r > after_loss * 5 / 4; }, 15s)) << "a clear link again";
  EXPECT_GE(lowest, rtc::FLOOR_BIT_RATE);
  EXPECT_LE(highest, capture::h264::rate_settings(120, nullptr).bit_rate);
  runtime.block_on(rtc->close("p7"));
  EXPECT_TRUE(until([](std::uint32_t r) { return r == 0; }, 5s)) << "the phone gone, its limit goes too";
  encoder.reset();
  encoder.emplace(capture.shared());
}

}  // namespace

namespace {

// ICE gathering that outlasts the limit does not hold the answer back.
TEST_F(PeerTest, AnswerGoesOutWhenGatheringOutlastsTheLimit) {
  auto o = options();
  o.gather_limit = std::chrono::milliseconds(0);
  auto rtc = std::make_shared<rtc::Rtc>(capture, o);
  auto [to_hub, hub_rx] = rt::unbounded<rt::Json>();
  rtc_test::Receiver phone;
  auto a = answer(*rtc, "p6", phone.offer(), to_hub);
  ASSERT_TRUE(a.ok()) << a.error().chain();
  EXPECT_NE(a->find("m=video"), std::string::npos);
  EXPECT_NE(a->find("a=sendonly"), std::string::npos);
  runtime.block_on(rtc->close("p6"));
}

}  // namespace
