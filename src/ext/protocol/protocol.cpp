/*
 * Converts between JSON messages and the typed records that the host and its extensions exchange,
 * in both directions. The read() functions report no faults: an absent member becomes null, none
 * or a default, so callers must check what they depend on. They do not look at "type" either; a
 * caller picks the record with type_of() first, and write() puts the type in. Calls and answers
 * share templates, since they carry the same members whichever side sends them. Where a message is
 * taken as an rvalue, its payload is moved out instead of copied.
 */
#include "ext/protocol/protocol.h"

namespace ext::protocol {

namespace {

// Copies the member, so `msg` stays intact; an absent member and an explicit null can no longer be
// told apart afterwards.
Json member_or_null(const Json& msg, const char* key) {
  const Json* m = rt::member(msg, key);
  return m != nullptr ? *m : Json(nullptr);
}

// Moves the member out of `msg`, or null.
Json take_member(Json& msg, const char* key) {
  if (!msg.is_object()) {
    return nullptr;
  }
  // The key itself stays in `msg`; only its value is moved away, so it must not be read from there
  // again.
  auto it = msg.find(key);
  return it != msg.end() ? std::move(*it) : Json(nullptr);
}

std::optional<std::string> text_or_none(const Json& msg, const char* key) {
  const std::string* t = rt::text_member(msg, key);
  return t != nullptr ? std::optional<std::string>(*t) : std::nullopt;
}

// The type is set last and therefore replaces a "type" already among the fields.
Json typed(std::string_view type, Json fields) {
  fields["type"] = type;
  return fields;
}

// The two calls ("ext-api", "api") and the two answers ("api-response",
// "ext-api-response") carry the same members each way.
template <class Call>
Call read_call(const Json& msg, Json body) {
  // Filled by position, so the record's first four members must stay in this order. The body comes
  // in separately because ExtApi moves it out of the message while Api copies it.
  return Call{member_or_null(msg, "reqId"), text_or_none(msg, "method"), text_or_none(msg, "path"), std::move(body)};
}

template <class Call>
Json write_call(const Call& c) {
  // "body" and "reqId" are written even when null, whereas a method or path that is none is left
  // out.
  Json v{{"body", c.body}, {"reqId", c.req_id}, {"type", Call::TYPE}};
  if (c.method) {
    v["method"] = *c.method;
  }
  if (c.path) {
    v["path"] = *c.path;
  }
  return v;
}

template <class Answer>
Answer read_answer(const Json& msg) {
  return Answer{member_or_null(msg, "reqId"), member_or_null(msg, "status"), member_or_null(msg, "body")};
}

template <class Answer>
Json write_answer(const Answer& a) {
  return Json{{"body", a.body}, {"reqId", a.req_id}, {"status", a.status}, {"type", Answer::TYPE}};
}

}  // namespace

// Both integer kinds have to be tested, since a value built from a signed 5 is stored as signed
// while a parsed 5 is unsigned. Zero passes; -1 and 5.0 give none.
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    return v.get<std::uint64_t>();
  }
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

const std::string* type_of(const Json& msg) { return rt::text_member(msg, "type"); }

// ---- Host to extension --------------------------------------------------------

ConfigRefused ConfigRefused::read(const Json& msg) { return ConfigRefused{text_or_none(msg, "error").value_or("")}; }

Json ConfigRefused::write() const { return typed(TYPE, Json{{"error", error}}); }

Registered Registered::read(const Json& msg) { return Registered{member_or_null(msg, "config")}; }

Json Registered::write() const { return typed(TYPE, Json{{"config", config}}); }

Event Event::mobile_joined(std::string id) {
  Event e;
  e.kind = Kind::MobileJoined;
  e.id = std::move(id);
  return e;
}

Event Event::mobile_left(std::string id) {
  Event e;
  e.kind = Kind::MobileLeft;
  e.id = std::move(id);
  return e;
}

Event Event::stream_started(std::int32_t width, std::int32_t height, bool rotated) {
  Event e;
  e.kind = Kind::StreamStarted;
  e.width = width;
  e.height = height;
  e.rotated = rotated;
  return e;
}

Event Event::stream_stopped() { return Event{}; }

Event Event::read(const Json& msg) {
  Event e;
  const std::string* name = rt::text_member(msg, "event");
  const std::string_view n = name != nullptr ? std::string_view(*name) : std::string_view();
  // A missing name leaves an empty view, which matches no event and ends as Other, just like an
  // unknown name.
  e.kind = n == "mobile-joined"    ? Kind::MobileJoined
           : n == "mobile-left"    ? Kind::MobileLeft
           : n == "stream-started" ? Kind::StreamStarted
           : n == "stream-stopped" ? Kind::StreamStopped
                                   : Kind::Other;
  e.id = text_or_none(msg, "id");
  // Anything but an integer gives 0: 720 is read as 720, but 720.5, "720" or an absent member as
  // 0.
  auto int32 = [&](const char* key) -> std::int32_t {
    const Json* v = rt::member(msg, key);
    return v != nullptr && v->is_number_integer() ? v->get<std::int32_t>() : 0;
  };
  e.width = int32("width");
  e.height = int32("height");
  const Json* r = rt::member(msg, "rotated");
  e.rotated = r != nullptr && r->is_boolean() && r->get<bool>();
  return e;
}

Json Event::write() const {
  Json v{{"type", TYPE}};
  switch (kind) {
    case Kind::MobileJoined:
      v["event"] = "mobile-joined";
      v["id"] = id.value_or("");
      break;
    case Kind::MobileLeft:
      v["event"] = "mobile-left";
      v["id"] = id.value_or("");
      break;
    case Kind::StreamStarted:
      v["event"] = "stream-started";
      v["width"] = width;
      v["height"] = height;
      v["rotated"] = rotated;
      break;
    // Other has no name of its own in the line, so the name it was read with is not kept.
    case Kind::StreamStopped:
    case Kind::Other:
      v["event"] = "stream-stopped";
      break;
  }
  return v;
}

Message Message::from_mobile(std::string mobile_id, Json msg) {
  return Message{std::string("mobile"), std::move(mobile_id), std::move(msg)};
}

Message Message::from_host(Json msg) { return Message{std::string("host"), std::nullopt, std::move(msg)}; }

Message Message::read(Json&& msg) {
  Message m;
  m.from = text_or_none(msg, "from");
  m.mobile_id = text_or_none(msg, "mobileId");
  // Moved, not copied, as the inner message may be large; the two texts before it are copies.
  m.msg = take_member(msg, "msg");
  return m;
}

Json Message::write() const {
  Json v{{"msg", msg}, {"type", TYPE}};
  if (from) {
    v["from"] = *from;
  }
  if (mobile_id) {
    v["mobileId"] = *mobile_id;
  }
  return v;
}

ExtApi ExtApi::read(Json&& msg) {
  // The body is moved out first and handed on separately; read_call() does not look at the "body"
  // left in `msg`.
  Json body = take_member(msg, "body");
  auto call = read_call<ExtApi>(msg, std::move(body));
  const Json* loopback = rt::member(msg, "loopback");
  call.loopback = loopback != nullptr && loopback->is_boolean() && loopback->get<bool>();
  return call;
}

Json ExtApi::write() const {
  Json v = write_call(*this);
  // Written only when true; read() takes an absent member as false, so the value survives the
  // round trip.
  if (loopback) {
    v["loopback"] = true;
  }
  return v;
}

// Splices in text that is already JSON, which avoids parsing and dumping a large body again. The
// text is not checked here: it must be one complete JSON value on one line, as forwarded_body()
// promises. The record's own `body` is ignored.
std::string ExtApi::line_with_body(std::string_view body_text) const {
  Json rest = write();
  rest.erase("body");
  // {"body": ..., then the other members in their (sorted) order.
  const std::string tail = rt::dump(rest);
  // The 8 makes the size exact: {"body": has 8 characters, and the added comma makes up for the
  // dropped brace.
  std::string line;
  line.reserve(body_text.size() + tail.size() + 8);
  // The 1 is a start position that skips the tail's opening brace: body null and tail
  // {"method":"GET","reqId":7} give {"body":null,"method":"GET","reqId":7}. The tail holds at
  // least "reqId" and "type", so the comma is always followed by a member.
  line.append(R"({"body":)").append(body_text).append(",").append(tail, 1);
  return line;
}

ApiResponse ApiResponse::read(const Json& msg) { return read_answer<ApiResponse>(msg); }

Json ApiResponse::write() const { return write_answer(*this); }

// ---- Extension to host --------------------------------------------------------

Send Send::read(const Json& msg) {
  Send s;
  s.to = text_or_none(msg, "to");
  // An absent payload stays unset instead of becoming null, and write() then leaves the member
  // out.
  if (const Json* p = rt::member(msg, "payload")) {
    s.payload = *p;
  }
  return s;
}

Json Send::write() const {
  Json v{{"type", TYPE}};
  if (to) {
    v["to"] = *to;
  }
  if (payload) {
    v["payload"] = *payload;
  }
  return v;
}

Panel Panel::read(const Json& msg) {
  Panel p;
  const Json* open = rt::member(msg, "open");
  // Open is the default, and only a JSON false closes: {} and {"open": 0} both open the panel.
  p.open = !(open != nullptr && open->is_boolean() && !open->get<bool>());
  p.to = text_or_none(msg, "to");
  return p;
}

Json Panel::write() const {
  Json v{{"open", open}, {"type", TYPE}};
  if (to) {
    v["to"] = *to;
  }
  return v;
}

ConfigSave ConfigSave::read(const Json& msg) { return ConfigSave{member_or_null(msg, "config")}; }

Json ConfigSave::write() const { return typed(TYPE, Json{{"config", config}}); }

ExtApiResponse ExtApiResponse::read(const Json& msg) { return read_answer<ExtApiResponse>(msg); }

Json ExtApiResponse::write() const { return write_answer(*this); }

Api Api::read(const Json& msg) { return read_call<Api>(msg, member_or_null(msg, "body")); }

Json Api::write() const { return write_call(*this); }

}  // namespace ext::protocol
