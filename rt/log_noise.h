#pragma once
// Drops known harmless messages of the WebRTC stack. Only events whose
// target is the bridge target or starts with one of the noisy sources are looked
// at; everything else costs one prefix comparison.

#include <string>
#include <string_view>

namespace log_noise {

// What the filter collects from one event.
struct Fields {
  std::string target;
  std::string message;
};

struct NoiseRow {
  std::string_view source;    // target prefix of the emitting component
  std::string_view fragment;  // text the message must contain
};

// The GStreamer/libnice categories that emit these messages, as forwarded
// targets ("gst::<category>", "glib::<domain>").
inline constexpr NoiseRow NOISE[] = {
    {"gst::webrtcbin", "224.0.0.251:5353"},
    {"glib::libnice", "pingAllCandidates called with no candidate pairs"},
    {"gst::dtls", "server_name"},
    {"gst::sctp", "refusing first packet"},
    // A phone that closes its connection ends the data channel's association;
    // the peer reports the end itself.
    {"gst::sctp", "SCTP_COMM_LOST"},
    {"gst::sctp", "SCTP association went into error state"},
    {"gst::mdns", "mDNS answers"},
    // What GStreamer's RTP sender says in normal operation: a phone's NACK for
    // a packet from before the stream started, and NACKs that were too late.
    {"gst::rtprtxsend", "has not been transmitted yet in the original stream"},
    {"gst::rtpsession", "expired NACKS"},
};

struct DropNoise {
  // Keep (true) or drop (false) an event.
  static bool keep(std::string_view target, std::string_view message, std::string_view forwarded_target);
};

}  // namespace log_noise
