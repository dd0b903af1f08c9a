#pragma once
// The route table's vocabulary: what a handler receives and returns, and the
// three kinds of route (a plain reply, a streamed reply, a WebSocket upgrade).
// Subsystems add their routes as one line each in server/table.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "capture/capture.h"
#include "rt/asio.h"
#include "setup/setup.h"
#include "vdisplay/macos_backend/vdisplay.h"

namespace hub {
class Hub;
}

namespace server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// The peer's socket address (an address of this machine for in-process calls).
using Peer = tcp::endpoint;
using WsStream = websocket::stream<beast::tcp_stream>;

inline constexpr std::size_t DEFAULT_BODY_LIMIT = 2 * 1024 * 1024;

// What every handler receives; copies share the objects.
struct AppState {
  vdisplay::macos_backend::VDisplayHandle vd;
  capture::Capture capture;
  std::shared_ptr<hub::Hub> hub;
  std::shared_ptr<setup::Setup> setup;
  std::uint16_t port = 0;
};

// Path parameters of the matched route: `:name` and `*rest`, percent-decoded.
struct PathParams {
  std::vector<std::pair<std::string, std::string>> items;
  // The value of a parameter; empty when the pattern has no such name.
  std::string_view get(std::string_view name) const {
    for (const auto& [k, v] : items) {
      if (k == name) {
        return v;
      }
    }
    return {};
  }
};

// One request that passed the guard, with its body read within the route's limit.
struct Ctx {
  AppState state;
  Peer peer;
  Request req;
  PathParams params;
};

using HttpHandler = std::function<rt::Task<Response>(Ctx)>;

// A reply whose body is produced piece by piece (sent with chunked transfer).
// `next` yields the next chunk, or nothing once the body is over; the session
// drops the generator when the client goes away.
struct Chunk {
  std::vector<asio::const_buffer> buffers;  // written in order as one chunk
  std::shared_ptr<const void> keep;         // owns the bytes the buffers point at
};
struct Streamed {
  http::response<http::empty_body> head;
  std::function<rt::Task<std::optional<Chunk>>()> next;
  // Above 0: at most about this many bytes of the body wait unsent in the
  // socket (TCP_NOTSENT_LOWAT), so a slow link holds up `next` instead of
  // filling the kernel's buffers with chunks that are old by the time they go.
  int unsent_limit = 0;
  // Above 0: `next` is asked only once at most about this many bytes of the
  // body are in the socket unsent or unacknowledged. A slow link's queue
  // (a Wi-Fi access point's, a shaper's) then holds one chunk, not several,
  // and the chunk taken next is the newest when the link can carry it.
  int unacked_limit = 0;
};
using StreamHandler = std::function<rt::Task<Streamed>(Ctx)>;

// An accepted WebSocket (the HTTP time-outs are off, the WebSocket's own
// keep-alive is on); the handler owns it until it returns.
struct WsUpgrade {
  AppState state;
  Peer peer;
  Request req;  // the upgrade request (headers only)
  WsStream ws;
};
using WsHandler = std::function<rt::Task<void>(WsUpgrade)>;

using Handler = std::variant<HttpHandler, StreamHandler, WsHandler>;

// One kind of call a route serves: a method with one value of a path
// parameter (PUT with "path" = "config" under "/api/ext/:id/*path").
struct Call {
  http::verb method;
  std::string param;
  std::string value;
};

struct Route {
  std::optional<http::verb> method;  // nothing: any method
  std::string pattern;               // "/api/ext/:id/*path"
  Handler handler;
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  // Refuse a Content-Type that is not JSON with 415 before the body is read.
  bool json_body = false;
  // Refuse with 403 a browser's request from a page of another site (its
  // Origin is not this server's); a request without Origin passes.
  bool same_origin = false;
  // Set: only peers on the loopback interface are served the calls of
  // `loopback_calls` (every call when it is empty); any other peer gets this
  // reply, before the body is read.
  std::function<Response()> loopback_only = nullptr;
  std::vector<Call> loopback_calls = {};
  // Set: a body over the limit, or one that fails to arrive, gets this reply
  // in place of the HTTP layer's plain-text 413 or 400.
  std::function<Response()> body_refusal = nullptr;
};

// Shorthands for the table.
inline Route get(std::string pattern, Handler h) { return Route{http::verb::get, std::move(pattern), std::move(h)}; }
inline Route post(std::string pattern, Handler h) {
  return Route{http::verb::post, std::move(pattern), std::move(h)};
}
inline Route any(std::string pattern, Handler h) { return Route{std::nullopt, std::move(pattern), std::move(h)}; }
inline Route with_limit(Route r, std::size_t limit) {
  r.body_limit = limit;
  return r;
}
inline Route with_limit(Route r, std::size_t limit, std::function<Response()> refusal) {
  r.body_limit = limit;
  r.body_refusal = std::move(refusal);
  return r;
}
inline Route same_origin_only(Route r) {
  r.same_origin = true;
  return r;
}
inline Route loopback_only(Route r, std::function<Response()> refusal, std::vector<Call> calls = {}) {
  r.loopback_only = std::move(refusal);
  r.loopback_calls = std::move(calls);
  return r;
}

}  // namespace server
