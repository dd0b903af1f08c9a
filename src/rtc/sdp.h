#pragma once
// What the answer needs from a phone's offer: the H.264 payload type to
// answer with and the id of the playout-delay header extension. Pure text
// work, so it is tested without GStreamer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace rtc {

inline constexpr std::string_view PLAYOUT_DELAY_URI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr std::string_view TWCC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The H.264 format of the offer we answer with.
struct H264Format {
  std::uint8_t payload_type = 0;
  std::string profile_level_id;  // as offered (we prefer 42e01f)
};

struct OfferInfo {
  H264Format h264;
  // The offer's id for the playout-delay extension in that video section;
  // none when the phone did not offer it (then it cannot be sent).
  std::optional<int> playout_delay_id;
  // The id of the transport-wide sequence number extension, when the phone
  // offers it and transport-wide feedback ("transport-cc") for that format:
  // its receiver then reports every packet's arrival.
  std::optional<int> twcc_id;
  // Whether it offers REMB ("goog-remb") for that format: its own estimate of
  // what reaches it, used where it offers no transport-wide feedback.
  bool remb = false;
};

// Picks the format: H.264 with packetization-mode 1 in a video section,
// profile 42e01f first, then other constrained-baseline/baseline profiles,
// then any. Fails with the phone's text when the offer has no H.264.
rt::Result<OfferInfo> inspect_offer(std::string_view sdp);

// The payload types an answer accepted in its first video section (empty when
// the section is rejected or missing).
std::vector<std::uint8_t> answered_payload_types(std::string_view sdp);

// Our answer as the phone should see it: the H.264 format parameters and
// feedback of the chosen payload type exactly as we send them and act on
// (NACK, PLI, and transport-wide feedback or else REMB where offered), and the
// track named "quillmar"/"screen".
std::string shape_answer(std::string_view answer, const OfferInfo& offer);

// The SDP's lines, without line ends.
std::vector<std::string_view> sdp_lines(std::string_view sdp);

}  // namespace rtc
