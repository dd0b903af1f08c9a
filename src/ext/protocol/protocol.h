#pragma once
// The extension channel, declared once for both ends: the host (src/ext and
// the hub's relay) and the extensions (extensions/kit, quillpad, ferntile).
// One struct per message "type", each with its reading and its writing. A
// reader takes what the channel has always taken: a member that is missing
// or of another kind leaves its default, and the message still counts. A line
// is dispatched on its "type" through a table of handlers (`find_handler`),
// as the server's routes are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/json.h"

namespace ext::protocol {

using rt::Json;

// The longest line either end may write (66,560 KiB: room for a 64 MiB page
// message with its envelope). A page's "/ws" message has the same bound, so
// an "ext" message that fits one fits the other.
inline constexpr std::size_t MAX_LINE = 68'157'440;

// ---- Host to extension --------------------------------------------------------

// The host did not store the configuration of an ext-config-save (a stored
// one has no answer): `error` says why.
struct ConfigRefused {
  static constexpr std::string_view TYPE = "ext-config-refused";
  std::string error;
  static ConfigRefused read(const Json& msg);
  Json write() const;
};

// The first line of every run: the configuration settings.json keeps for it.
struct Registered {
  static constexpr std::string_view TYPE = "ext-registered";
  Json config = nullptr;
  static Registered read(const Json& msg);
  Json write() const;
};

// What happens to the phones and the stream, announced to every extension.
struct Event {
  static constexpr std::string_view TYPE = "ext-event";
  enum class Kind { MobileJoined, MobileLeft, StreamStarted, StreamStopped, Other };
  Kind kind = Kind::StreamStopped;
  std::optional<std::string> id;  // the phone, for the two phone events
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool rotated = false;

  static Event mobile_joined(std::string id);
  static Event mobile_left(std::string id);
  static Event stream_started(std::int32_t width, std::int32_t height, bool rotated);
  static Event stream_stopped();
  // An unknown event name reads as Other.
  static Event read(const Json& msg);
  // {"type": "ext-event", "event": ..., and the event's own fields}.
  Json write() const;
};

// A page's message for the extension, from a phone or the desktop page.
struct Message {
  static constexpr std::string_view TYPE = "ext-message";
  std::optional<std::string> from;       // "mobile" or "host"
  std::optional<std::string> mobile_id;  // the phone's id, from a phone
  Json msg = nullptr;

  static Message from_mobile(std::string mobile_id, Json msg);
  static Message from_host(Json msg);
  bool from_mobile() const { return from && *from == "mobile"; }
  bool from_host() const { return from && *from == "host"; }
  // Takes `msg` apart (its "msg" is moved out).
  static Message read(Json&& msg);
  Json write() const;
};

// A page's HTTP call forwarded to the extension (/api/ext/<id>/...); the
// answer is an ExtApiResponse with the same reqId.
struct ExtApi {
  static constexpr std::string_view TYPE = "ext-api";
  Json req_id = nullptr;
  std::optional<std::string> method;
  std::optional<std::string> path;  // after /api/ext/<id>/
  Json body = nullptr;
  // The caller is the computer itself (its desktop page), not a phone: what
  // only the desktop may do (setting a secret) is asked for by this, as the
  // application's own loopback-only routes decide. Written only when true.
  bool loopback = false;

  // Takes `msg` apart (its body, which may be large, is moved out).
  static ExtApi read(Json&& msg);
  Json write() const;
  // The line with `body_text`, a JSON text on one line already checked, as
  // its body (`body` is not used): spliced in, never parsed or built, since a
  // forwarded body may be large.
  std::string line_with_body(std::string_view body_text) const;
};

// The host's answer to an extension's own API call (Api).
struct ApiResponse {
  static constexpr std::string_view TYPE = "api-response";
  Json req_id = nullptr;
  Json status = nullptr;
  Json body = nullptr;

  static ApiResponse read(const Json& msg);
  Json write() const;
};

// ---- Extension to host --------------------------------------------------------

// A message for pages: `to` a phone's id, "mobiles" (also when missing) or
// "host" (the desktop page). A payload that is an object is the page message
// itself; any other value goes as its "data".
struct Send {
  static constexpr std::string_view TYPE = "ext-send";
  std::optional<std::string> to;
  std::optional<Json> payload;

  static Send read(const Json& msg);
  Json write() const;
};

// Opens (also when "open" is missing or not a boolean) or closes the
// extension's panel on the phones, or on one phone.
struct Panel {
  static constexpr std::string_view TYPE = "ext-panel";
  bool open = true;
  std::optional<std::string> to;

  static Panel read(const Json& msg);
  Json write() const;
};

// The configuration settings.json keeps for the extension (null: none).
struct ConfigSave {
  static constexpr std::string_view TYPE = "ext-config-save";
  Json config = nullptr;

  static ConfigSave read(const Json& msg);
  Json write() const;
};

// The answer to an ExtApi: reqId as it came, an HTTP status, a JSON body.
struct ExtApiResponse {
  static constexpr std::string_view TYPE = "ext-api-response";
  Json req_id = nullptr;
  Json status = nullptr;
  Json body = nullptr;

  static ExtApiResponse read(const Json& msg);
  Json write() const;
};

// A call into the host's own routes (under /api/), answered with an
// ApiResponse carrying the same reqId.
struct Api {
  static constexpr std::string_view TYPE = "api";
  Json req_id = nullptr;
  std::optional<std::string> method;  // GET when missing
  std::optional<std::string> path;
  Json body = nullptr;  // null: no body

  static Api read(const Json& msg);
  Json write() const;
};

// ---- Fields and dispatch --------------------------------------------------------

// A reqId or status as a number: a non-negative JSON integer, else nothing.
std::optional<std::uint64_t> non_negative_integer(const Json& v);

// The message's "type" when it is a text.
const std::string* type_of(const Json& msg);

// One line of a dispatch table: the "type" and what handles it.
template <class Handler>
struct Route {
  std::string_view type;
  Handler handle;
};

// The handler of the message's type in `table`; none for a message without a
// type or of a type the table does not name.
template <class Handler, std::size_t N>
const Handler* find_handler(const std::array<Route<Handler>, N>& table, const Json& msg) {
  const std::string* type = type_of(msg);
  if (type == nullptr) {
    return nullptr;
  }
  for (const auto& route : table) {
    if (route.type == *type) {
      return &route.handle;
    }
  }
  return nullptr;
}

}  // namespace ext::protocol
