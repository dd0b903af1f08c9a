// GET /ws: the accepted Beast WebSocket as the hub session's transport.

#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "hub/session.h"
#include "server/auth.h"
#include "server/hub_routes.h"

namespace server {

namespace {

// The socket and its read buffer, shared by the session's reader and writer.
struct BeastSocket {
  WsStream ws;
  beast::flat_buffer buffer;
  explicit BeastSocket(WsStream s) : ws(std::move(s)) {}
};
using SocketRef = std::shared_ptr<BeastSocket>;

rt::Task<std::optional<hub::Incoming>> read_message(SocketRef s) {
  s->buffer.clear();
  auto [ec, n] = co_await s->ws.async_read(s->buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::nullopt;  // closed by the peer, reset, timed out: the session ends either way
  }
  co_return hub::Incoming{s->ws.got_text(), beast::buffers_to_string(s->buffer.data())};
}

rt::Task<bool> write_message(SocketRef s, hub::WsMessage m) {
  if (m.is_close()) {
    auto [ec] = co_await s->ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  s->ws.text(true);
  auto [ec, n] = co_await s->ws.async_write(asio::buffer(*m.text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

rt::Task<void> shutdown_socket(SocketRef s) {
  beast::error_code ec;
  beast::get_lowest_layer(s->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(s->ws).close();
  co_return;
}

// A reset instead of a close: the socket's unsent bytes are dropped.
rt::Task<void> abort_socket(SocketRef s) {
  beast::error_code ec;
  beast::get_lowest_layer(s->ws).socket().set_option(asio::socket_base::linger(true, 0), ec);
  beast::get_lowest_layer(s->ws).close();
  co_return;
}

hub::Transport beast_transport(WsStream ws) {
  auto s = std::make_shared<BeastSocket>(std::move(ws));
  rt::Executor strand = asio::make_strand(s->ws.get_executor());
  return hub::Transport{strand, [s] { return read_message(s); },
                        [s](const hub::WsMessage& m) { return write_message(s, m); },
                        [s] { return shutdown_socket(s); }, [s] { return abort_socket(s); }};
}

}  // namespace

rt::Task<void> ws_handler(WsUpgrade up) {
  // Subscribed before anything else, so a key change from now on is seen.
  auto epoch = auth::key_epoch().subscribe();
  bool loopback = auth::is_loopback(up.peer);
  auto h = up.state.hub;
  co_await hub::handle_connection(std::move(h), beast_transport(std::move(up.ws)), std::move(epoch), loopback);
}

}  // namespace server
