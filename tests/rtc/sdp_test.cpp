/*
 * Feeds hand-written SDP text to the rtc functions and compares what they read from it or write
 * back. An offer is boiled down to the H.264 format, extension ids and rate feedback it allows,
 * and an OfferInfo of the same kind then decides which lines of an answer stay. The tests work on
 * strings alone, with no connection, and share only the offer builder.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include "rtc/rtc.h"

namespace {

// Puts the given lines at the end of the video section, just before the application section. They
// must be empty or end in CRLF, or the next m= line would be glued to them. The payload list in
// the m= line is fixed, so a case may describe fewer formats than it names.
std::string offer_with(const std::string& video_lines) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 127\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\n" +
         video_lines + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
}

TEST(InspectOffer, PicksH264AndPlayoutDelay) {
  struct Case {
    const char* name;
    std::string lines;
    int pt;          // -1: refused
    const char* profile;
    int playout_id;  // -1: none
  };
  // The rows place the wanted format so that taking the first one would fail: in the first row 96
  // and 97 are usable, yet 102 wins on its profile. In the third, 96 has the preferred profile but
  // the wrong packetization mode, so 97 wins. The last row leaves the mode out, which counts as 0
  // in H.264 over RTP. One-byte RTP header extensions have ids 1 to 14, so 15 leaves the format
  // accepted but gives no playout id.
  const Case cases[] = {
      {"42e01f preferred over other profiles",
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n"
       "a=rtpmap:97 H264/90000\r\na=fmtp:97 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
       "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=extmap:12 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
       102, "42e01f", 12},
      {"lower-case rtpmap accepted",
       "a=rtpmap:103 h264/90000\r\na=fmtp:103 packetization-mode=1;profile-level-id=42e01f\r\n", 103, "42e01f", -1},
      {"packetization-mode 0 is skipped",
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0;profile-level-id=42e01f\r\n"
       "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=4d001f\r\n",
       97, "4d001f", -1},
      {"baseline before high",
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=640c1f\r\n"
       "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=1;profile-level-id=42001f\r\n",
       97, "42001f", -1},
      {"extmap with a direction",
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=extmap:5/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
       96, "42e01f", 5},
      {"two-byte extension id is not used",
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"
       "a=extmap:15 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
       96, "42e01f", -1},
      {"VP8 only", "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n", -1, "", -1},
      {"only packetization-mode 0", "a=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f\r\n", -1, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rtc::inspect_offer(offer_with(c.lines));
    // A refused offer has no value to look into, so the row ends after its message is checked.
    if (c.pt < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "ブラウザが H.264 を受けられません");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->h264.payload_type, c.pt);
    EXPECT_EQ(r->h264.profile_level_id, c.profile);
    EXPECT_EQ(r->playout_delay_id.value_or(-1), c.playout_id);
  }
}

TEST(InspectOffer, FeedbackItCanActOn) {
  const std::string h264 = "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
  const std::string twcc_ext =
      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
  struct Case {
    const char* name;
    std::string lines;
    int twcc_id;  // -1: none
    bool remb;
  };
  // Transport-wide feedback needs two things at once: the extension and a transport-cc line for
  // the chosen payload type. With either missing the id stays empty. In the fifth row both
  // feedback lines belong to 96 while 102 is chosen, so neither counts although the extension is
  // there. REMB needs no extension.
  const Case cases[] = {
      {"as Chromium offers", h264 + "a=rtcp-fb:102 goog-remb\r\na=rtcp-fb:102 transport-cc\r\n" + twcc_ext, 3, true},
      {"REMB alone", h264 + "a=rtcp-fb:102 goog-remb\r\n", -1, true},
      {"the extension without its feedback", h264 + twcc_ext, -1, false},
      {"the feedback without its extension", h264 + "a=rtcp-fb:102 transport-cc\r\n", -1, false},
      {"feedback for another format",
       h264 + "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 goog-remb\r\n" + twcc_ext, -1,
       false},
      {"two-byte extension id",
       h264 + "a=rtcp-fb:102 transport-cc\r\n"
              "a=extmap:16 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n",
       -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rtc::inspect_offer(offer_with(c.lines));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->twcc_id.value_or(-1), c.twcc_id);
    EXPECT_EQ(r->remb, c.remb);
  }
}

// Both H.264 formats have packetization-mode 1, so the mode cannot be what refuses them. The first
// sits in an audio section, and the second in a video section with port 0, which in SDP means the
// section is turned off.
TEST(InspectOffer, H264OnlyOutsideVideoIsRefused) {
  std::string sdp =
      "v=0\r\ns=-\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1\r\nm=video 0 UDP/TLS/RTP/SAVPF 97\r\na=rtpmap:97 H264/90000\r\n"
      "a=fmtp:97 packetization-mode=1\r\n";
  auto r = rtc::inspect_offer(sdp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "ブラウザが H.264 を受けられません");
}

// The offer mixes CRLF with a bare LF and the answer uses LF alone, so both line endings must be
// split. The a=end-of-candidates line contains the word but is not a candidate: the offer counts
// 2, not 3.
TEST(CandidateSummary, CountsCandidatesAndMdnsNames) {
  std::string offer =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=candidate:1 1 udp 2113937151 0b7b6c8e-1a2b-4c3d-9e8f-001122334455.local 54321 typ host\r\n"
      "a=candidate:2 1 udp 2113939711 6f1d2e3c-aaaa-bbbb-cccc-ddddeeeeffff.local 54322 typ host\n"
      "a=end-of-candidates\r\n";
  std::string answer =
      "v=0\nm=video 9 UDP/TLS/RTP/SAVPF 96\na=candidate:1 1 UDP 2015363327 192.168.1.5 40000 typ host\n"
      "a=candidate:2 1 UDP 2015363327 10.0.0.5 40001 typ host\na=candidate:3 1 UDP 2015363327 127.0.0.1 40002 typ host\n";
  EXPECT_EQ(rtc::candidate_summary(offer), "2 (mDNS 2)");
  EXPECT_EQ(rtc::candidate_summary(answer), "3 (mDNS 0)");
  EXPECT_EQ(rtc::candidate_summary(""), "0 (mDNS 0)");
}

// The audio section before the video one must not add its payload type 0 to the list. A video
// section with port 0 gives an empty list, just as no video section does.
TEST(AnsweredPayloadTypes, FirstVideoSection) {
  EXPECT_EQ(rtc::answered_payload_types("v=0\r\nm=audio 9 RTP/AVP 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"),
            (std::vector<std::uint8_t>{102, 103}));
  EXPECT_TRUE(rtc::answered_payload_types("v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 102\r\n").empty());
  EXPECT_TRUE(rtc::answered_payload_types("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n").empty());
}

}  // namespace

namespace {

// Compares the whole text, so order and line endings count as well. In the video section the ccm
// fir line goes, and so does transport-cc, because this OfferInfo has no twcc_id. The fmtp line of
// 102 is rebuilt without its duplicate parameter and with the offered profile, and the msid gets
// fixed names while the cname stays. The rtx lines pass unchanged, as does the fmtp:102 line of
// the application section, which shows that the edits stop at the video section.
TEST(ShapeAnswer, FormatFeedbackAndTrackNames) {
  std::string made =
      "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=mid:video0\r\na=rtpmap:102 H264/90000\r\n"
      "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=rtcp-fb:102 ccm fir\r\na=rtcp-fb:102 transport-cc\r\n"
      "a=fmtp:102 packetization-mode=1;level-asymmetry-allowed=1;level-asymmetry-allowed=1\r\n"
      "a=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=102\r\na=ssrc:11 msid:user1@host-2 webrtctransceiver1\r\n"
      "a=ssrc:11 cname:user1@host-2\r\na=sendonly\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fmtp:102 untouched\r\n";
  rtc::OfferInfo offer{.h264 = {102, "42e01f"}, .playout_delay_id = 4};
  std::string want =
      "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 102 96\r\na=mid:video0\r\na=rtpmap:102 H264/90000\r\n"
      "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "a=rtpmap:96 rtx/90000\r\na=fmtp:96 apt=102\r\na=ssrc:11 msid:quillmar screen\r\n"
      "a=ssrc:11 cname:user1@host-2\r\na=sendonly\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=fmtp:102 untouched\r\n";
  EXPECT_EQ(rtc::shape_answer(made, offer), want);
}

// The answer names the feedback we read: transport-wide where the phone
// offers it, REMB only where it offers nothing better.
TEST(ShapeAnswer, KeepsTheRateFeedbackWeRead) {
  const std::string made =
      "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n"
      "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 transport-cc\r\na=rtcp-fb:102 goog-remb\r\n";
  struct Case {
    const char* name;
    std::optional<int> twcc_id;
    bool remb;
    bool keeps_twcc;
    bool keeps_remb;
  };
  // In the first row REMB was offered too, yet its line goes, since transport-wide feedback takes
  // its place.
  const Case cases[] = {
      {"both offered", 3, true, true, false},
      {"REMB alone", std::nullopt, true, false, true},
      {"neither", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::OfferInfo offer{.h264 = {102, "42e01f"}, .twcc_id = c.twcc_id, .remb = c.remb};
    auto answer = rtc::shape_answer(made, offer);
    // The search text runs to the CRLF, so only a complete line counts as kept.
    EXPECT_EQ(answer.find("a=rtcp-fb:102 transport-cc\r\n") != std::string::npos, c.keeps_twcc);
    EXPECT_EQ(answer.find("a=rtcp-fb:102 goog-remb\r\n") != std::string::npos, c.keeps_remb);
    // Loss feedback has to survive in every row, whatever happens to the rate feedback.
    EXPECT_NE(answer.find("a=rtcp-fb:102 nack\r\n"), std::string::npos);
  }
}

}  // namespace
