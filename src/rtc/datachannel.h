#pragma once
// The phone's data channels ("ctl", or any other label): keyframe requests are
// handled on the spot, every other message object goes to the hub unchanged.
// Nothing is ever sent back.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture.h"
#include "rt/channel.h"
#include "rt/json.h"
#include "rt/runtime.h"
#include "rtc/gst.h"

namespace rtc {

// The most one message may hold: the channel carries pointer messages of
// about 150 bytes, and a browser sends 64 KiB at most to an answer that names
// no a=max-message-size. A larger one closes the channel, as a message over
// its limit ends a "/ws" connection.
inline constexpr std::size_t CHANNEL_MESSAGE_LIMIT = 16 * 1024;
// The most that may wait for the hub, in bytes: a phone that sends faster
// than its messages are handled loses its channel (its page goes on over
// "/ws"), never memory without end.
inline constexpr std::size_t CHANNEL_QUEUE_LIMIT = 1024 * 1024;

// What one message (text or binary alike) does: {"type":"keyframe"} sets the
// keyframe request; another object with a text "type" is what goes to the
// hub; anything else is dropped.
std::optional<rt::Json> read_channel_message(std::string_view payload, capture::Shared& shared);

// Serves one data channel until it closes or is gone: its events are queued
// from GStreamer's threads and handled in order by a task on `executor`,
// which hands each message to the hub when the hub's queue has room.
void serve_data_channel(GstWebRTCDataChannel* channel, const std::string& id, const capture::Capture& capture,
                        const rt::Sender<rt::Json>& to_hub, const rt::Executor& executor);

}  // namespace rtc
