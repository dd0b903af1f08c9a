#pragma once
// The element webrtcbin puts right before its RTP session ("request-aux-
// sender"): it lets packets out at the pace the phone's rate control asks for
// (a burst at once, then at the pacing rate), so a keyframe leaves as a stream
// the link can take instead of a flood its queue drops; and it hands the
// session's transport-wide feedback, which travels upstream as the custom
// event "RTPTWCCPackets", to the phone's `LinkFeedback`.

#include <chrono>
#include <memory>

#include <gst/gst.h>

#include "rtc/feedback.h"

namespace rtc {

// Longest a packet is held back: a pace that low is a fault, not a plan.
inline constexpr std::chrono::milliseconds PACER_MAX_WAIT{100};

// A new pacer element (a floating reference, as the signal wants).
GstElement* make_pacer(std::shared_ptr<LinkFeedback> feedback);

}  // namespace rtc
