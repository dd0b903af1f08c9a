/*
 * Checks how link feedback is read and how it steers the pacer. Hand-built RTCP compounds and
 * transport-wide feedback structures go straight to their readers, whose results are compared with
 * the values put in. The pacer tests run a live pipeline in which a callback on the streaming
 * thread notes arrivals under a mutex, while the test thread waits on a condition variable. The
 * same feedback object is shared by the test and the pacer, so events sent to the pacer's source
 * pad show up in the target rate.
 */
#include "rtc/feedback.h"

#include <gtest/gtest.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/gst.h"
#include "rtc/pacer.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t OURS = 0x11223344;

// Drops the one reference that the smart pointer owns.
struct BufferUnref {
  void operator()(GstBuffer* b) const { gst_buffer_unref(b); }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;

// An RTCP compound packet as Chromium sends a sender: a receiver report with
// a block per stream (ours among others), then, as asked, a picture loss
// indication and REMB.
BufferPtr compound(std::uint32_t block_ssrc, guint8 fraction, guint32 jitter, bool pli, std::optional<std::uint32_t> remb) {
  EXPECT_TRUE(gst::init().ok());
  BufferPtr buf(gst_rtcp_buffer_new(1400));
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  gst_rtcp_buffer_map(buf.get(), GST_MAP_READWRITE, &rtcp);
  GstRTCPPacket p;
  gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &p);
  gst_rtcp_packet_rr_set_ssrc(&p, 1);
  // Put ahead of the block under test, so a reader that simply took the first block would report
  // the wrong loss and jitter.
  gst_rtcp_packet_add_rb(&p, 0x55555555, 200, 1000, 5000, 90, 0, 0);  // another stream's
  gst_rtcp_packet_add_rb(&p, block_ssrc, fraction, 12, 7000, jitter, 0, 0);
  if (pli) {
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &p);
    gst_rtcp_packet_fb_set_type(&p, GST_RTCP_PSFB_TYPE_PLI);
    gst_rtcp_packet_fb_set_sender_ssrc(&p, 1);
    gst_rtcp_packet_fb_set_media_ssrc(&p, block_ssrc);
  }
  if (remb) {
    gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_PSFB, &p);
    gst_rtcp_packet_fb_set_type(&p, GST_RTCP_PSFB_TYPE_AFB);
    gst_rtcp_packet_fb_set_sender_ssrc(&p, 1);
    gst_rtcp_packet_fb_set_media_ssrc(&p, 0);
    // The length counts 32-bit words, so 3 makes room for the 12 bytes copied below.
    gst_rtcp_packet_fb_set_fci_length(&p, 3);
    guint8* fci = gst_rtcp_packet_fb_get_fci(&p);
    // "REMB", one SSRC, exponent and mantissa, the SSRC.
    unsigned exp = 0;
    std::uint32_t mantissa = *remb;
    // The mantissa has 18 bits, so the rate is halved until it fits, and each halving adds one to
    // the exponent. For 2,500,000 that is four halvings: mantissa 156,250, exponent 4. Bits
    // shifted out are lost, hence the tolerance where the rate is compared.
    while (mantissa >= (1u << 18)) {
      mantissa >>= 1;
      ++exp;
    }
    // The exponent fills the upper six bits of this byte and the top two bits of the mantissa the
    // rest: exponent 4 and mantissa 156,250 give 16 | 2 = 18.
    const guint8 bytes[12] = {'R', 'E', 'M', 'B', 1, static_cast<guint8>((exp << 2) | (mantissa >> 16)),
                              static_cast<guint8>(mantissa >> 8), static_cast<guint8>(mantissa),
                              static_cast<guint8>(block_ssrc >> 24), static_cast<guint8>(block_ssrc >> 16),
                              static_cast<guint8>(block_ssrc >> 8), static_cast<guint8>(block_ssrc)};
    std::memcpy(fci, bytes, sizeof bytes);
  }
  // Unmapping also shrinks the 1400-byte buffer to the packets really written, so it must come
  // before the buffer is read.
  gst_rtcp_buffer_unmap(&rtcp);
  return buf;
}

// Picture-loss reports are left to the page, which asks on its data channel.
TEST(ReadRtcp, OurBlockAndRemb) {
  struct Case {
    const char* what;
    std::uint32_t block_ssrc;
    bool pli;
    std::optional<std::uint32_t> remb;
    bool ours;
  };
  const Case cases[] = {
      {"report alone", OURS, false, std::nullopt, true},
      {"among picture loss", OURS, true, std::nullopt, true},
      {"with REMB", OURS, false, 2'500'000, true},
      {"all of it", OURS, true, 640'000, true},
      {"another stream's", 0x99999999, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto buf = compound(c.block_ssrc, 51, 2700, c.pli, c.remb);
    const RtcpReport r = read_rtcp(buf.get(), OURS);
    // Stops the test on a mismatch, since the optionals are dereferenced next.
    ASSERT_EQ(r.fraction_lost.has_value(), c.ours);
    if (c.ours) {
      // The wire carries loss as a fraction of 256, so 51 is about 0.2.
      EXPECT_DOUBLE_EQ(*r.fraction_lost, 51 / 256.0);
      EXPECT_DOUBLE_EQ(*r.jitter_ms, 30.0);  // 2700 ticks of the 90 kHz clock
    }
    ASSERT_EQ(r.remb.has_value(), c.remb.has_value());
    if (c.remb) {
      EXPECT_NEAR(static_cast<double>(*r.remb), *c.remb, *c.remb / 100000.0);
    }
  }
  // The buffer takes over the duplicated string; 15 is its length without the terminating zero.
  BufferPtr junk(gst_buffer_new_wrapped(g_strdup("not rtcp at all"), 15));
  const RtcpReport none = read_rtcp(junk.get(), OURS);
  EXPECT_FALSE(none.fraction_lost || none.remb);
}

// The structure of the event the RTP session sends upstream for each
// transport-wide feedback (GStreamer 1.22's fields).
gst::StructurePtr twcc_event(int packets, int lost_every) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* array = g_value_array_new(packets);
  for (int i = 0; i < packets; ++i) {
    // Zero for lost_every loses nothing. Otherwise packet 0 is the first one lost: 10 packets with
    // 3 lose 0, 3, 6 and 9.
    const bool lost = lost_every > 0 && i % lost_every == 0;
    GstStructure* p = gst_structure_new(
        "RTPTWCCPacket", "seqnum", G_TYPE_UINT, static_cast<guint>(i), "local-ts", G_TYPE_UINT64,
        static_cast<guint64>(1'000'000'000 + i * 100'000), "remote-ts", G_TYPE_UINT64,
        lost ? GST_CLOCK_TIME_NONE : static_cast<guint64>(7'000'000'000 + i * 100'000), "payload-type", G_TYPE_UCHAR,
        static_cast<guchar>(102), "size", G_TYPE_UINT, 1200u, "lost", G_TYPE_BOOLEAN, lost ? TRUE : FALSE, nullptr);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_STRUCTURE);
    gst_value_set_structure(&v, p);
    g_value_array_append(array, &v);
    g_value_unset(&v);
    // Setting the value and appending it both copy, so the structure and the value made in this
    // round are released here.
    gst_structure_free(p);
  }
  gst::StructurePtr s(gst_structure_new("RTPTWCCPackets", "packets", g_value_array_get_type(), array, nullptr));
  g_value_array_free(array);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return s;
}

TEST(TwccPackets, ReadFromTheSessionsEvent) {
  ASSERT_TRUE(gst::init().ok());
  auto s = twcc_event(10, 3);
  auto packets = twcc_packets(s.get());
  ASSERT_EQ(packets.size(), 10u);
  // The event counts nanoseconds and the result microseconds: 1,000,100,000 ns becomes 1,000,100.
  EXPECT_EQ(packets[1].sent.count(), 1'000'100);
  ASSERT_TRUE(packets[1].arrived);
  EXPECT_EQ(packets[1].arrived->count(), 7'000'100);
  EXPECT_EQ(packets[1].size, 1200u);
  EXPECT_FALSE(packets[0].arrived);
  EXPECT_FALSE(packets[3].arrived);
  gst::StructurePtr other(gst_structure_new_empty("SomethingElse"));
  EXPECT_TRUE(twcc_packets(other.get()).empty());
}

// appsrc ! pacer ! appsink, each buffer's arrival noted.
struct PacedPipeline {
  gst::ElementPtr pipeline{gst_pipeline_new(nullptr)};
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pacer;
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> arrivals;

  explicit PacedPipeline(std::shared_ptr<LinkFeedback> feedback) : pacer(make_pacer(std::move(feedback))) {
    // A new pipeline has a floating reference; sinking it gives the smart pointer a reference of
    // its own.
    gst_object_ref_sink(pipeline.get());
    gst::CapsPtr caps(gst_caps_from_string("application/x-rtp"));
    g_object_set(src, "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
    // Without sync the sink does not hold buffers back for the clock, so arrival times show the
    // pacer's work. The signal is off by default and has to be enabled.
    g_object_set(sink, "sync", FALSE, "emit-signals", TRUE, nullptr);
    g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstElement* s, gpointer self) {
                       GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(s));
                       auto* p = static_cast<PacedPipeline*>(self);
                       {
                         std::lock_guard lk(p->mu);
                         p->arrivals.push_back(std::chrono::steady_clock::now());
                       }
                       p->cv.notify_all();
                       gst_sample_unref(sample);
                       return GST_FLOW_OK;
                     }),
                     this);
    // The bin takes ownership of the three elements, so the raw pointers are valid only as long as
    // the pipeline.
    gst_bin_add_many(GST_BIN(pipeline.get()), src, pacer, sink, nullptr);
    EXPECT_TRUE(gst_element_link_many(src, pacer, sink, nullptr));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  }
  // Stopping here, before the members are destroyed, ends the streaming thread that still uses the
  // mutex and the arrivals.
  ~PacedPipeline() { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }

  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    // The count is checked under the lock, so arrivals before the call count too; false means the
    // limit passed first.
    return cv.wait_for(lk, limit, [&] { return arrivals.size() >= n; });
  }
};

// A keyframe's packets leave as a burst and then at the pacing rate, not all
// at once; the session's transport-wide feedback reaches the rate control.
TEST(Pacer, LetsABurstOutThenPacesAndReadsTheFeedback) {
  ASSERT_TRUE(gst::init().ok());
  std::atomic<int> targets{0};
  auto feedback = std::make_shared<LinkFeedback>("pace", OURS, limits_for(8'000'000),
                                                 LinkFeedback::Hooks{[&](std::uint32_t) { ++targets; }});
  // Read before any feedback is sent, because the bounds below depend on the rate in force while
  // the list drains.
  const Pacing pacing = feedback->pacing();  // of the start rate
  PacedPipeline p(feedback);
  constexpr std::size_t PACKETS = 50;
  constexpr std::size_t SIZE = 1200;
  GstBufferList* list = gst_buffer_list_new();
  for (std::size_t i = 0; i < PACKETS; ++i) {
    gst_buffer_list_add(list, gst_buffer_new_allocate(nullptr, SIZE, nullptr));
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(gst_app_src_push_buffer_list(GST_APP_SRC(p.src), list), GST_FLOW_OK);
  ASSERT_TRUE(p.wait_for(PACKETS, 10s));
  // What passes the burst waits for the rate: it can come late, never early.
  const double paced_bytes = PACKETS * SIZE - pacing.burst;
  const auto least = std::chrono::duration<double>(paced_bytes * 8 / static_cast<double>(pacing.rate));
  EXPECT_GE(std::chrono::duration<double>(p.arrivals.back() - start).count(), least.count() * 0.95);
  const std::size_t burst_packets = pacing.burst / SIZE;
  EXPECT_LT(p.arrivals[burst_packets - 1] - start, p.arrivals.back() - start);

  // Half of a feedback's packets lost: the rate goes down.
  const std::uint32_t before = feedback->target();
  gst::PadPtr src(gst_element_get_static_pad(p.pacer, "src"));
  for (int i = 0; i < 3; ++i) {
    // With 2, every even packet is lost, 10 out of 20. The event takes over the released
    // structure, and sending it to the source pad imitates an element downstream.
    auto s = twcc_event(20, 2);
    gst_pad_send_event(src.get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s.release()));
  }
  EXPECT_LT(feedback->target(), before);
  EXPECT_GT(targets.load(), 0);
}

TEST(Pacer, StoppingLetsAWaitingPacketGo) {
  ASSERT_TRUE(gst::init().ok());
  auto feedback = std::make_shared<LinkFeedback>("stop", OURS, limits_for(250'000), LinkFeedback::Hooks{});
  auto p = std::make_unique<PacedPipeline>(feedback);
  GstBufferList* list = gst_buffer_list_new();
  for (int i = 0; i < 200; ++i) {  // some seconds at the floor's pace
    gst_buffer_list_add(list, gst_buffer_new_allocate(nullptr, 1200, nullptr));
  }
  gst_app_src_push_buffer_list(GST_APP_SRC(p->src), list);
  // One arrival proves that the list is flowing, so the stop below meets a pacer with packets
  // still queued.
  ASSERT_TRUE(p->wait_for(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  p.reset();  // to NULL while the pacer waits
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace rtc
