/*
 * Turns message structs into JSON and back, field by field. The readers go through small helpers
 * that check a member's kind and supply a fallback, so a malformed message gives a struct with
 * defaults, not a failure. Whether the content makes sense is left to the caller, as
 * `parse_pointer` does with the phase. No reader compares "type" with its own, so the right struct
 * must be picked beforehand. The writers gather their fields first and set the type last; an
 * absent optional is left out or written as null, depending on the message.
 */
#include "hub/protocol/protocol.h"

#include "rt/numeric.h"

namespace hub::protocol {

namespace {

std::optional<std::string> text_or_none(const Json& msg, const char* key) {
  const std::string* t = rt::text_member(msg, key);
  return t != nullptr ? std::optional<std::string>(*t) : std::nullopt;
}

// Missing and empty text become the same here; `text_or_none` is for members where the difference
// matters.
std::string text_or_empty(const Json& msg, const char* key) { return text_or_none(msg, key).value_or(""); }

bool flag(const Json& msg, const char* key, bool otherwise) {
  const Json* m = rt::member(msg, key);
  // The kind is tested before `get`, which throws on a mismatch: a 1 or a "true" in quotes gives
  // `otherwise`.
  return m != nullptr && m->is_boolean() ? m->get<bool>() : otherwise;
}

std::optional<bool> flag_or_none(const Json& msg, const char* key) {
  const Json* m = rt::member(msg, key);
  return m != nullptr && m->is_boolean() ? std::optional<bool>(m->get<bool>()) : std::nullopt;
}

// A number truncated toward zero into `T`, saturating; 0 when missing.
template <class T>
T whole(const Json& msg, const char* key) {
  // For a 32-bit signed `T`, 1079.9 gives 1079 and 3e9 gives 2147483647; for an unsigned `T`, -5
  // gives 0.
  auto v = rt::number_member(msg, key);
  return v ? rt::saturating_cast<T>(*v) : T{0};
}

Json typed(std::string_view type, Json fields = Json::object()) {
  // Set after the fields are in, so it replaces a "type" they may already hold.
  fields["type"] = type;
  return fields;
}

// Keeps the key in the message with a null value, where other writers drop the key of an absent
// optional.
Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

// ---- Page to hub ----------------------------------------------------------------

RegisterHost RegisterHost::read(const Json&) { return {}; }
Json RegisterHost::write() const { return typed(TYPE); }

RegisterMobile RegisterMobile::read(const Json&) { return {}; }
Json RegisterMobile::write() const { return typed(TYPE); }

DeviceInfo DeviceInfo::read(const Json& msg) {
  // The values are matched to the struct by position: two sides swapped here, or reordered in the
  // struct, would still compile.
  return DeviceInfo{whole<std::int32_t>(msg, "screenW"), whole<std::int32_t>(msg, "screenH"),
                    rt::number_member(msg, "refreshHz").value_or(0.0)};
}
Json DeviceInfo::write() const {
  return typed(TYPE, Json{{"refreshHz", refresh_hz}, {"screenH", screen_h}, {"screenW", screen_w}});
}

Pointer Pointer::read(const Json& msg) {
  Pointer p;
  // The phase stays raw text, so an unknown one is still read here and is turned down later by
  // `parse_pointer`.
  p.phase = text_or_none(msg, "phase");
  p.x = rt::number_member(msg, "x").value_or(0.0);
  p.y = rt::number_member(msg, "y").value_or(0.0);
  // Left empty when not told, because the substitute depends on the phase: `parse_pointer` uses
  // 0.0 for "up" and 0.5 otherwise.
  p.pressure = rt::number_member(msg, "pressure");
  p.tilt_x = whole<std::int32_t>(msg, "tiltX");
  p.tilt_y = whole<std::int32_t>(msg, "tiltY");
  p.pointer_type = text_or_none(msg, "pointerType");
  return p;
}
Json Pointer::write() const {
  Json v{{"tiltX", tilt_x}, {"tiltY", tilt_y}, {"x", x}, {"y", y}};
  if (phase) {
    v["phase"] = *phase;
  }
  if (pressure) {
    v["pressure"] = *pressure;
  }
  if (pointer_type) {
    v["pointerType"] = *pointer_type;
  }
  return typed(TYPE, std::move(v));
}

WebrtcOffer WebrtcOffer::read(const Json& msg) { return WebrtcOffer{text_or_none(msg, "sdp")}; }
Json WebrtcOffer::write() const { return typed(TYPE, sdp ? Json{{"sdp", *sdp}} : Json::object()); }

// ---- Both ways --------------------------------------------------------------------

Ext Ext::read(const Json& msg) {
  Ext e{text_or_none(msg, "ext"), Json::object()};
  // Iterating an array would yield its indexes as keys, so [7] would otherwise become a field "0".
  if (msg.is_object()) {
    for (const auto& [key, value] : msg.items()) {
      // An "ext" that is not text is lost: it leaves `ext` empty and is skipped here as well.
      if (key != "type" && key != "ext") {
        e.fields[key] = value;
      }
    }
  }
  return e;
}
// Works on a copy, so the moving overload does the writing and this object keeps its fields.
Json Ext::write() const& { return Ext{*this}.write(); }
Json Ext::write() && {
  // `fields` can be set to any JSON by its owner; setting a key on an array or a number would
  // throw, so anything but an object is replaced by an empty one.
  Json v = fields.is_object() ? std::move(fields) : Json::object();
  // Written over the payload: fields {"type":"x","n":1} with ext "pad" give type "ext", ext "pad"
  // and n 1. With no `ext`, an "ext" inside the fields stays.
  v["type"] = TYPE;
  if (ext) {
    v["ext"] = *ext;
  }
  return v;
}

// ---- Hub to page --------------------------------------------------------------------

YourId YourId::read(const Json& msg) { return YourId{text_or_empty(msg, "id")}; }
Json YourId::write() const { return typed(TYPE, Json{{"id", id}}); }

PanelView PanelView::read(const Json& msg) { return PanelView{text_or_none(msg, "ext")}; }
Json PanelView::write() const { return typed(TYPE, Json{{"ext", text_or_null(ext)}}); }

MobileJoined MobileJoined::read(const Json& msg) { return MobileJoined{text_or_empty(msg, "id")}; }
Json MobileJoined::write() const { return typed(TYPE, Json{{"id", id}}); }

MobileLeft MobileLeft::read(const Json& msg) { return MobileLeft{text_or_empty(msg, "id")}; }
Json MobileLeft::write() const { return typed(TYPE, Json{{"id", id}}); }

VdStatus VdStatus::read(const Json& msg) {
  return VdStatus{flag(msg, "created", false),       whole<std::int32_t>(msg, "width"),
                  whole<std::int32_t>(msg, "height"), whole<std::uint32_t>(msg, "fps"),
                  text_or_empty(msg, "method"),       text_or_empty(msg, "output")};
}
Json VdStatus::write() const {
  return typed(TYPE, Json{{"created", created},
                          {"fps", fps},
                          {"height", height},
                          {"method", method},
                          {"output", output},
                          {"width", width}});
}

VdError VdError::read(const Json& msg) {
  return VdError{text_or_empty(msg, "error"), flag_or_none(msg, "preparing"), text_or_none(msg, "failed")};
}
Json VdError::write() const {
  Json v{{"error", error}};
  if (preparing) {
    v["preparing"] = *preparing;
  }
  if (failed) {
    v["failed"] = *failed;
  }
  return typed(TYPE, std::move(v));
}

StreamReady StreamReady::read(const Json& msg) {
  // Every member is given a value here, so the struct's own defaults do not apply; this fallback
  // has to be kept equal to the one in the header.
  return StreamReady{flag(msg, "rotated", false), text_or_none(msg, "url").value_or("/stream"),
                     flag(msg, "webrtc", false), text_or_none(msg, "mirror")};
}
Json StreamReady::write() const {
  Json out{{"rotated", rotated}, {"url", url}, {"webrtc", webrtc}};
  if (mirror) {
    out["mirror"] = *mirror;
  }
  return typed(TYPE, std::move(out));
}

StreamStopped StreamStopped::read(const Json& msg) {
  return StreamStopped{text_or_none(msg, "reason").value_or(std::string(STOPPED))};
}
Json StreamStopped::write() const { return typed(TYPE, Json{{"reason", reason}}); }

PointerReach PointerReach::read(const Json& msg) {
  return PointerReach{flag(msg, "reaches", true), text_or_none(msg, "reason").value_or("no-panning")};
}
Json PointerReach::write() const { return typed(TYPE, Json{{"reaches", reaches}, {"reason", reason}}); }

WebrtcAnswer WebrtcAnswer::read(const Json& msg) { return WebrtcAnswer{text_or_empty(msg, "sdp")}; }
Json WebrtcAnswer::write() const { return typed(TYPE, Json{{"sdp", sdp}}); }

WebrtcError WebrtcError::read(const Json& msg) { return WebrtcError{text_or_empty(msg, "error")}; }
Json WebrtcError::write() const { return typed(TYPE, Json{{"error", error}}); }

Cursor Cursor::read(const Json& msg) {
  return Cursor{flag(msg, "visible", false), rt::number_member(msg, "x").value_or(0.0),
                rt::number_member(msg, "y").value_or(0.0)};
}
Json Cursor::write() const {
  // A hidden pointer's position is not sent, so x 0.4 comes back from `read` as 0.
  if (!visible) {
    return typed(TYPE, Json{{"visible", false}});
  }
  return typed(TYPE, Json{{"visible", true}, {"x", x}, {"y", y}});
}

CursorShape CursorShape::read(const Json& msg) {
  return CursorShape{text_or_none(msg, "png"),          whole<std::uint32_t>(msg, "vdW"),
                     whole<std::uint32_t>(msg, "vdH"),  whole<std::uint32_t>(msg, "w"),
                     whole<std::uint32_t>(msg, "h"),    whole<std::uint32_t>(msg, "hotX"),
                     whole<std::uint32_t>(msg, "hotY")};
}
Json CursorShape::write() const {
  Json v{{"png", text_or_null(png)}, {"vdH", vd_h}, {"vdW", vd_w}};
  // The display size goes out either way; without a picture the other four read back as 0.
  if (png) {
    v["w"] = w;
    v["h"] = h;
    v["hotX"] = hot_x;
    v["hotY"] = hot_y;
  }
  return typed(TYPE, std::move(v));
}

ScreenActivity ScreenActivity::read(const Json& msg) { return ScreenActivity{whole<std::uint64_t>(msg, "idleMs")}; }
Json ScreenActivity::write() const { return typed(TYPE, Json{{"idleMs", idle_ms}}); }

ExtPanel ExtPanel::read(const Json& msg) { return ExtPanel{text_or_empty(msg, "ext"), flag(msg, "open", true)}; }
Json ExtPanel::write() const { return typed(TYPE, Json{{"ext", ext}, {"open", open}}); }

ExtChanged ExtChanged::read(const Json& msg) {
  ExtChanged c;
  if (const Json* r = rt::member(msg, "reload"); r != nullptr && r->is_array()) {
    // Made before the loop, so an empty array gives an empty list, while a missing or non-array
    // "reload" gives none.
    c.reload.emplace();
    for (const auto& id : *r) {
      // Other kinds are skipped one by one: ["pad", 7, "clock"] gives "pad" and "clock".
      if (id.is_string()) {
        c.reload->push_back(id.get<std::string>());
      }
    }
  }
  return c;
}
Json ExtChanged::write() const {
  Json v = Json::object();
  // Tests presence, not length: an empty list is written as [].
  if (reload) {
    v["reload"] = *reload;
  }
  return typed(TYPE, std::move(v));
}

}  // namespace hub::protocol
