#pragma once
// The extension host as the hub and the server start-up see it: the loaded
// entries, the slot for the extension-to-hub channel, and the two ways the
// hub reaches extensions (page messages and events). Neither ever waits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ext/ext.h"
#include "rt/json.h"
#include "rt/once.h"

namespace ext {

// An event announced to every running extension as one "ext-event" line.
struct ExtEvent {
  enum class Kind { MobileJoined, MobileLeft, StreamStarted, StreamStopped };
  Kind kind = Kind::StreamStopped;
  std::string id;  // the phone, for the two phone events
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool rotated = false;

  static ExtEvent mobile_joined(std::string id);
  static ExtEvent mobile_left(std::string id);
  static ExtEvent stream_started(std::int32_t width, std::int32_t height, bool rotated);
  static ExtEvent stream_stopped();

  // {"type": "ext-event", "event": ..., and the event's own fields}.
  rt::Json to_json() const;
};

struct Extensions {
  // Fixed after the load step of the server start-up.
  std::shared_ptr<const EntryList> entries = std::make_shared<const EntryList>();
  // The sending end of the extension-to-hub channel; launching waits for it.
  std::shared_ptr<rt::OnceSlot<HubSender>> hub_tx = std::make_shared<rt::OnceSlot<HubSender>>();

  // Hands a page message naming an extension in "ext" to that extension
  // (from the desktop page when `mobile_id` is none); dropped otherwise.
  void forward_message(std::optional<std::string> mobile_id, const rt::Json& msg) const;
  // Queues one copy of the event on every running extension's stdin.
  void emit(const ExtEvent& event) const;
};

}  // namespace ext
