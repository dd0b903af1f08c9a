#pragma once
// The phone's data channels ("ctl", or any other label): keyframe requests are
// handled on the spot, every other message object goes to the hub unchanged.
// Nothing is ever sent back.

#include <string>
#include <string_view>

#include "capture/capture.h"
#include "rt/channel.h"
#include "rt/json.h"
#include "rt/runtime.h"
#include "rtc/gst.h"

namespace rtc {

// What one message (text or binary alike) does: {"type":"keyframe"} sets the
// keyframe request; another object with a text "type" goes to the hub;
// anything else is dropped.
void handle_channel_message(std::string_view payload, capture::Shared& shared, const rt::Sender<rt::Json>& to_hub);

// Serves one data channel until it closes or is gone: its events are queued
// from GStreamer's threads and handled in order by a task on `executor`.
void serve_data_channel(GstWebRTCDataChannel* channel, const std::string& id, const capture::Capture& capture,
                        const rt::Sender<rt::Json>& to_hub, const rt::Executor& executor);

}  // namespace rtc
