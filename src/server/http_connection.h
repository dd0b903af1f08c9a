#pragma once
// One HTTP connection of the server (server/http.cpp), over any Beast stream:
// the listener's beast::tcp_stream, or a test stream that splits what it
// delivers and fails the operation the test picks.
//
// Not for other callers: include server/http.h.

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "ext/protocol/protocol.h"
#include "rt/budget.h"
#include "rt/logging.h"
#include "rt/runtime.h"
#include "server/auth.h"
#include "server/http.h"
#include "server/reader.h"
#include "server/reply.h"
#include "server/stream_ops.h"
#include "server/target.h"

namespace server::detail {

inline constexpr std::string_view HTTP_TARGET = "quillmar::server";
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The largest message a page may send on "/ws": what one extension line can
// carry, so an "ext" message that fits a line is never refused.
inline constexpr std::uint64_t WS_MESSAGE_LIMIT = ext::protocol::MAX_LINE;

// End-of-stream, reset and time-out: the client went away; nothing to answer.
inline bool client_gone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

// One HTTP connection: its stream, buffer and timer, run on its own strand
// (the stream's executor), with one close path.
template <class Stream>
class HttpConnection : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  // `trusted` is set once a request of the connection has shown the key (or
  // came from this computer); the listener reads it to choose whom to close.
  HttpConnection(Stream stream, Peer peer, std::shared_ptr<const RouteTable> table, HttpLimits limits,
                 rt::ByteBudget large_bodies, std::shared_ptr<std::atomic<bool>> trusted = nullptr)
      : strand_(stream.get_executor()),
        stream_(std::move(stream)),
        table_(std::move(table)),
        limits_(limits),
        large_bodies_(std::move(large_bodies)),
        peer_(std::move(peer)),
        trusted_(trusted ? std::move(trusted) : std::make_shared<std::atomic<bool>>(false)),
        head_due_(std::chrono::steady_clock::now() + limits_.untrusted_head) {}

  asio::cancellation_slot cancel_slot() { return cancel_.slot(); }

  // From any thread: ends whatever the connection is doing.
  void stop() {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->cancel_.emit(asio::cancellation_type::terminal);
      self->close();
    });
  }

  rt::Task<void> run();

 private:
  void close() {
    if (closed_ || upgraded_) {
      return;
    }
    closed_ = true;
    close_stream(stream_);
  }

  rt::Task<bool> write(Response res, bool head_method, bool keep_alive, unsigned version);
  rt::Task<void> stream(Streamed s, bool head_method, unsigned version);
  // Until at most `limit` bytes are unsent or unacknowledged (at once for 0).
  rt::Task<void> until_delivered(int limit);
  rt::Task<void> upgrade(const WsHandler& handler, Request req, PathParams params);
  // The body's share of the allowance (none for a small one) once it is
  // read; nothing when the connection must end (the refusal, if any, is sent).
  rt::Task<std::optional<rt::ByteBudget::Grant>> read_body(http::request_parser<http::string_body>& parser,
                                                          const Route& route);

  rt::Executor strand_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const RouteTable> table_;
  HttpLimits limits_;
  rt::ByteBudget large_bodies_;
  Peer peer_;
  asio::cancellation_signal cancel_;
  std::shared_ptr<std::atomic<bool>> trusted_;
  // Until trusted: when the next whole head must be in.
  std::chrono::steady_clock::time_point head_due_;
  bool closed_ = false;
  bool upgraded_ = false;
};

template <class Stream>
rt::Task<bool> HttpConnection<Stream>::write(Response res, bool head_method, bool keep_alive, unsigned version) {
  res.version(version);
  res.keep_alive(keep_alive);
  if (head_method) {
    strip_body_for_head(res);
  } else {
    res.prepare_payload();
  }
  expires_after(stream_, limits_.write);
  auto [ec, n] = co_await http::async_write(stream_, res, use_tuple);
  co_return !ec;
}

template <class Stream>
rt::Task<std::optional<rt::ByteBudget::Grant>> HttpConnection<Stream>::read_body(
    http::request_parser<http::string_body>& parser, const Route& route) {
  auto& head = parser.get();
  const auto len = parser.content_length();
  if (len && *len > route.body_limit) {
    co_await write(body_too_large(route), false, false, head.version());
    co_return std::nullopt;
  }
  parser.body_limit(route.body_limit);
  rt::ByteBudget::Grant grant;
  if (!parser.is_done()) {
    // A chunked body may come to the route's limit; its room is reserved
    // whole (untouched memory costs nothing), so growing never copies it.
    const std::size_t size = len ? static_cast<std::size_t>(*len) : route.body_limit;
    if (size >= limits_.large_body) {
      auto got = co_await large_bodies_.take(size, limits_.large_body_wait);
      if (!got) {
        auto busy = empty_reply(http::status::service_unavailable);
        busy.set(http::field::retry_after, "5");
        co_await write(std::move(busy), false, false, head.version());
        co_return std::nullopt;
      }
      grant = std::move(*got);
    }
    if (!len) {
      head.body().reserve(size);
    }
  }
  if (auto expect = head.find(http::field::expect);
      expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, head.version()};
    expires_after(stream_, limits_.write);
    auto [ec, n] = co_await http::async_write(stream_, cont, use_tuple);
    if (ec) {
      co_return std::nullopt;
    }
  }
  while (!parser.is_done()) {
    expires_after(stream_, limits_.body);
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, use_tuple);
    if (ec == http::error::body_limit) {
      co_await write(body_too_large(route), false, false, head.version());
      co_return std::nullopt;
    }
    if (ec) {
      if (!client_gone(ec)) {
        co_await write(body_unreadable(route, ec.message()), false, false, head.version());
      }
      co_return std::nullopt;
    }
  }
  co_return grant;
}

template <class Stream>
rt::Task<void> HttpConnection<Stream>::until_delivered(int limit) {
  if constexpr (has_socket<Stream>) {
    if (limit <= 0) {
      co_return;
    }
    // The kernel tells no event for acknowledgements: the queue is looked at
    // every few milliseconds (a 20 Mbit/s link carries 5 KB in 2 ms), for at
    // most the write time-out, after which the next write's own time-out
    // decides about a peer that takes nothing.
    constexpr auto POLL = std::chrono::milliseconds(2);
    const int fd = stream_.socket().native_handle();
    const auto give_up = std::chrono::steady_clock::now() + limits_.write;
    asio::steady_timer timer(stream_.get_executor());
    for (;;) {
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= limit || std::chrono::steady_clock::now() >= give_up) {
        co_return;
      }
      timer.expires_after(POLL);
      if (auto [ec] = co_await timer.async_wait(use_tuple); ec) {
        co_return;
      }
    }
  } else {
    (void)limit;
    co_return;
  }
}

template <class Stream>
rt::Task<void> HttpConnection<Stream>::stream(Streamed s, bool head_method, unsigned version) {
  s.head.version(version);
  s.head.keep_alive(false);
  if (head_method) {
    s.head.content_length(boost::none);
    http::response_serializer<http::empty_body> sr(s.head);
    expires_after(stream_, limits_.write);
    co_await http::async_write_header(stream_, sr, use_tuple);
    co_return;
  }
  s.head.chunked(true);
  if constexpr (has_socket<Stream>) {
    if (s.unsent_limit > 0) {
      int limit = s.unsent_limit;
      (void)::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
    }
  }
  http::response_serializer<http::empty_body> sr(s.head);
  expires_after(stream_, limits_.write);
  if (auto [ec, n] = co_await http::async_write_header(stream_, sr, use_tuple); ec) {
    co_return;
  }
  auto pump = [&]() -> rt::Task<void> {
    for (bool first = true;; first = false) {
      if (!first) {
        co_await until_delivered(s.unacked_limit);
      }
      auto chunk = co_await s.next();
      if (!chunk) {
        expires_after(stream_, limits_.write);
        co_await asio::async_write(stream_, http::make_chunk_last(), use_tuple);
        break;
      }
      if (beast::buffer_bytes(chunk->buffers) == 0) {
        continue;  // an empty chunk would end the body
      }
      expires_after(stream_, limits_.write);
      auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk(chunk->buffers), use_tuple);
      if (ec) {
        break;
      }
    }
    // The body is over and so is the connection. Closing now also ends the
    // read below, on a stream whose reads a cancellation does not reach.
    close();
  };
  // Reading the socket notices a client that went away while the body waits
  // for its next chunk. Anything it sends now is not answered.
  auto gone = [&]() -> rt::Task<void> {
    std::array<char, 1024> sink{};
    for (;;) {
      auto [ec, n] = co_await untimed(stream_).async_read_some(asio::buffer(sink), use_tuple);
      if (ec) {
        co_return;
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (pump() || gone());
}

template <class Stream>
rt::Task<void> HttpConnection<Stream>::upgrade(const WsHandler& handler, Request req, PathParams params) {
  (void)params;
  if constexpr (has_socket<Stream>) {
    stream_.expires_never();
    upgraded_ = true;
    WsUpgrade up{table_->state(), peer_, std::move(req), WsStream(std::move(stream_))};
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = limits_.ws_silence;
    t.keep_alive_pings = true;
    up.ws.set_option(t);
    up.ws.read_message_max(WS_MESSAGE_LIMIT);
    auto [ec] = co_await up.ws.async_accept(up.req, use_tuple);
    if (ec) {
      co_return;
    }
    co_await handler(std::move(up));
  } else {
    (void)handler;
    (void)req;  // WebSocket routes are the listener's; another stream just ends here
  }
}

template <class Stream>
rt::Task<void> HttpConnection<Stream>::run() {
  for (;;) {
    // A connection that never showed the key has its head's time counted
    // from the start, so silence and a byte now and then end alike.
    const bool trusted = trusted_->load();
    if (buffer_.size() == 0) {
      if (trusted) {
        expires_after(stream_, limits_.idle);
      } else {
        expires_at(stream_, head_due_);
      }
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), use_tuple);
      if (ec) {
        break;
      }
      buffer_.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits_.header_limit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // each route's limit applies after the head
    if (trusted) {
      expires_after(stream_, limits_.head);
    } else {
      expires_at(stream_, head_due_);
    }
    auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, use_tuple);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await write(empty_reply(http::status::request_header_fields_too_large), false, false, 11);
      } else if (ec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await write(empty_reply(http::status::bad_request), false, false, 11);
      }
      break;
    }
    auto& head = parser.get();
    const unsigned version = head.version();
    const bool head_method = head.method() == http::verb::head;
    auto found = table_->find(head.method(), split_target(head.target()).path);
    if (auto early = table_->screen(peer_, head, found)) {
      // An unread body leaves the connection out of step: close it after the reply.
      bool keep = head.keep_alive() && parser.is_done();
      if (!co_await write(std::move(*early), head_method, keep, version) || !keep) {
        break;
      }
      head_due_ = std::chrono::steady_clock::now() + limits_.untrusted_head;
      continue;
    }
    if (!trusted && (auth::is_loopback(peer_) || auth::shows_key(head))) {
      trusted_->store(true);
    }
    const Route& route = *found.route;
    if (const auto* ws = std::get_if<WsHandler>(&route.handler)) {
      if (!websocket::is_upgrade(head)) {
        bool keep = head.keep_alive() && parser.is_done();
        auto refusal = text_reply(http::status::bad_request, "Expected a WebSocket upgrade request");
        if (!co_await write(std::move(refusal), head_method, keep, version) || !keep) {
          break;
        }
        continue;
      }
      co_await upgrade(*ws, parser.release(), std::move(found.params));
      co_return;
    }
    // Held until the reply is written: the handler has let the body go by then.
    auto body_grant = co_await read_body(parser, route);
    if (!body_grant) {
      break;
    }
    Request req = parser.release();
    const bool keep = req.keep_alive();
    Ctx ctx{table_->state(), peer_, std::move(req), std::move(found.params)};
    if (const auto* h = std::get_if<HttpHandler>(&route.handler)) {
      std::optional<Response> res;
      try {
        res = co_await (*h)(std::move(ctx));
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
          break;  // stopping
        }
        qlog::error(HTTP_TARGET, "handler failed: {}", e.what());
      } catch (const std::exception& e) {
        qlog::error(HTTP_TARGET, "handler failed: {}", e.what());
      }
      if (!res) {
        res = empty_reply(http::status::internal_server_error);
      }
      if (!co_await write(std::move(*res), head_method, keep, version) || !keep) {
        break;
      }
      head_due_ = std::chrono::steady_clock::now() + limits_.untrusted_head;
    } else if (const auto* s = std::get_if<StreamHandler>(&route.handler)) {
      co_await stream(co_await (*s)(std::move(ctx)), head_method, version);
      break;
    }
  }
  close();
}

}  // namespace server::detail
