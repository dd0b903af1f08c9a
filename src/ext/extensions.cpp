#include "ext/extensions.h"

namespace ext {

ExtEvent ExtEvent::mobile_joined(std::string id) {
  ExtEvent e;
  e.kind = Kind::MobileJoined;
  e.id = std::move(id);
  return e;
}

ExtEvent ExtEvent::mobile_left(std::string id) {
  ExtEvent e;
  e.kind = Kind::MobileLeft;
  e.id = std::move(id);
  return e;
}

ExtEvent ExtEvent::stream_started(std::int32_t width, std::int32_t height, bool rotated) {
  ExtEvent e;
  e.kind = Kind::StreamStarted;
  e.width = width;
  e.height = height;
  e.rotated = rotated;
  return e;
}

ExtEvent ExtEvent::stream_stopped() { return ExtEvent{}; }

rt::Json ExtEvent::to_json() const {
  rt::Json v{{"type", "ext-event"}};
  switch (kind) {
    case Kind::MobileJoined:
      v["event"] = "mobile-joined";
      v["id"] = id;
      break;
    case Kind::MobileLeft:
      v["event"] = "mobile-left";
      v["id"] = id;
      break;
    case Kind::StreamStarted:
      v["event"] = "stream-started";
      v["width"] = width;
      v["height"] = height;
      v["rotated"] = rotated;
      break;
    case Kind::StreamStopped:
      v["event"] = "stream-stopped";
      break;
  }
  return v;
}

// No extension can run yet: with an empty entry list there is nobody to hand
// anything to. The extension host replaces these two bodies.
void Extensions::forward_message(std::optional<std::string>, const rt::Json&) const {}

void Extensions::emit(const ExtEvent&) const {}

}  // namespace ext
