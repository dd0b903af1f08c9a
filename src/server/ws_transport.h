#pragma once
// An accepted Beast WebSocket as a "/ws" session's transport (hub/session.h):
// over the listener's tcp_stream in the server, over a test stream in tests.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "hub/session.h"
#include "rt/memory.h"
#include "server/stream_ops.h"

namespace server {

namespace detail {

// The socket and its read buffer, shared by the session's reader and writer.
template <class Ws>
struct WsSocket {
  Ws ws;
  beast::flat_buffer buffer;
  explicit WsSocket(Ws s) : ws(std::move(s)) {}
};

template <class Ws>
rt::Task<std::optional<hub::Incoming>> read_message(std::shared_ptr<WsSocket<Ws>> s) {
  s->buffer.clear();
  auto [ec, n] = co_await s->ws.async_read(s->buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return std::nullopt;  // closed by the peer, reset, timed out: the session ends either way
  }
  hub::Incoming in{s->ws.got_text(), beast::buffers_to_string(s->buffer.data())};
  // The room a large message took goes with it, not with the session.
  if (s->buffer.capacity() >= rt::LARGE_MESSAGE) {
    s->buffer = beast::flat_buffer();
  }
  co_return in;
}

template <class Ws>
rt::Task<bool> write_message(std::shared_ptr<WsSocket<Ws>> s, hub::WsMessage m) {
  if (m.is_close()) {
    auto [ec] = co_await s->ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  s->ws.text(true);
  auto [ec, n] = co_await s->ws.async_write(asio::buffer(*m.text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

template <class Ws>
rt::Task<void> shutdown_socket(std::shared_ptr<WsSocket<Ws>> s) {
  close_stream(beast::get_lowest_layer(s->ws));
  co_return;
}

// A reset instead of a close: the socket's unsent bytes are dropped.
template <class Ws>
rt::Task<void> abort_socket(std::shared_ptr<WsSocket<Ws>> s) {
  abort_stream(beast::get_lowest_layer(s->ws));
  co_return;
}

}  // namespace detail

template <class Ws>
hub::Transport ws_transport(Ws ws) {
  auto s = std::make_shared<detail::WsSocket<Ws>>(std::move(ws));
  rt::Executor strand = asio::make_strand(s->ws.get_executor());
  return hub::Transport{strand, [s] { return detail::read_message(s); },
                        [s](const hub::WsMessage& m) { return detail::write_message(s, m); },
                        [s] { return detail::shutdown_socket(s); }, [s] { return detail::abort_socket(s); }};
}

}  // namespace server
