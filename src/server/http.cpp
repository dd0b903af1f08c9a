#include "server/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "logging.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "server/reader.h"
#include "server/reply.h"
#include "server/target.h"

namespace server {

namespace {

constexpr std::string_view TARGET = "quillmar::server";
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The largest message a page may send on "/ws": what one extension line can
// carry (66,560 KiB), so an "ext" message that fits a line is never refused.
constexpr std::uint64_t WS_MESSAGE_LIMIT = 68'157'440;

class Session;

// The live connections, so that stopping can close them and wait for them.
struct Sessions {
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> live;
  std::uint64_t next_id = 0;
  rt::Notify changed;

  std::uint64_t add(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(mu);
    live.emplace(next_id, s);
    return next_id++;
  }
  void remove(std::uint64_t id) {
    {
      std::lock_guard lk(mu);
      live.erase(id);
    }
    changed.notify();
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return live.size();
  }
};

// End-of-stream, reset and time-out: the client went away; nothing to answer.
bool client_gone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected;
}

// One HTTP connection: its socket, buffer and timer (inside the tcp_stream),
// run on its own strand, with one close path.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const RouteTable> table, HttpLimits limits)
      : strand_(socket.get_executor()), stream_(std::move(socket)), table_(std::move(table)), limits_(limits) {
    beast::error_code ec;
    peer_ = stream_.socket().remote_endpoint(ec);
  }

  asio::cancellation_slot cancel_slot() { return cancel_.slot(); }

  // From any thread: ends whatever the connection is doing.
  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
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
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  rt::Task<bool> write(Response res, bool head_method, bool keep_alive, unsigned version);
  rt::Task<void> stream(Streamed s, bool head_method, unsigned version);
  rt::Task<void> upgrade(const WsHandler& handler, Request req, PathParams params);
  rt::Task<bool> read_body(http::request_parser<http::string_body>& parser, const Route& route);

  rt::Executor strand_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const RouteTable> table_;
  HttpLimits limits_;
  Peer peer_;
  asio::cancellation_signal cancel_;
  bool closed_ = false;
  bool upgraded_ = false;
};

rt::Task<bool> Session::write(Response res, bool head_method, bool keep_alive, unsigned version) {
  res.version(version);
  res.keep_alive(keep_alive);
  if (head_method) {
    strip_body_for_head(res);
  } else {
    res.prepare_payload();
  }
  stream_.expires_after(limits_.write);
  auto [ec, n] = co_await http::async_write(stream_, res, use_tuple);
  co_return !ec;
}

// False when the connection must end (the refusal, if any, is already sent).
rt::Task<bool> Session::read_body(http::request_parser<http::string_body>& parser, const Route& route) {
  auto& head = parser.get();
  if (auto len = parser.content_length(); len && *len > route.body_limit) {
    co_await write(body_too_large(route), false, false, head.version());
    co_return false;
  }
  parser.body_limit(route.body_limit);
  if (auto expect = head.find(http::field::expect);
      expect != head.end() && beast::iequals(expect->value(), "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, head.version()};
    stream_.expires_after(limits_.write);
    auto [ec, n] = co_await http::async_write(stream_, cont, use_tuple);
    if (ec) {
      co_return false;
    }
  }
  while (!parser.is_done()) {
    stream_.expires_after(limits_.body);
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, use_tuple);
    if (ec == http::error::body_limit) {
      co_await write(body_too_large(route), false, false, head.version());
      co_return false;
    }
    if (ec) {
      if (!client_gone(ec)) {
        co_await write(body_unreadable(route, ec.message()), false, false, head.version());
      }
      co_return false;
    }
  }
  co_return true;
}

rt::Task<void> Session::stream(Streamed s, bool head_method, unsigned version) {
  s.head.version(version);
  s.head.keep_alive(false);
  if (head_method) {
    s.head.content_length(boost::none);
    http::response_serializer<http::empty_body> sr(s.head);
    stream_.expires_after(limits_.write);
    co_await http::async_write_header(stream_, sr, use_tuple);
    co_return;
  }
  s.head.chunked(true);
  if (s.unsent_limit > 0) {
    int limit = s.unsent_limit;
    (void)::setsockopt(stream_.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  }
  http::response_serializer<http::empty_body> sr(s.head);
  stream_.expires_after(limits_.write);
  if (auto [ec, n] = co_await http::async_write_header(stream_, sr, use_tuple); ec) {
    co_return;
  }
  auto pump = [&]() -> rt::Task<void> {
    for (;;) {
      auto chunk = co_await s.next();
      if (!chunk) {
        stream_.expires_after(limits_.write);
        co_await asio::async_write(stream_, http::make_chunk_last(), use_tuple);
        co_return;
      }
      if (beast::buffer_bytes(chunk->buffers) == 0) {
        continue;  // an empty chunk would end the body
      }
      stream_.expires_after(limits_.write);
      auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk(chunk->buffers), use_tuple);
      if (ec) {
        co_return;
      }
    }
  };
  // Reading the socket notices a client that went away while the body waits
  // for its next chunk. Anything it sends now is not answered.
  auto gone = [&]() -> rt::Task<void> {
    std::array<char, 1024> sink{};
    for (;;) {
      auto [ec, n] = co_await stream_.socket().async_read_some(asio::buffer(sink), use_tuple);
      if (ec) {
        co_return;
      }
    }
  };
  using namespace asio::experimental::awaitable_operators;
  co_await (pump() || gone());
}

rt::Task<void> Session::upgrade(const WsHandler& handler, Request req, PathParams params) {
  (void)params;
  stream_.expires_never();
  upgraded_ = true;
  WsUpgrade up{table_->state(), peer_, std::move(req), WsStream(std::move(stream_))};
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = std::chrono::seconds(60);
  t.keep_alive_pings = true;
  up.ws.set_option(t);
  up.ws.read_message_max(WS_MESSAGE_LIMIT);
  auto [ec] = co_await up.ws.async_accept(up.req, use_tuple);
  if (ec) {
    co_return;
  }
  co_await handler(std::move(up));
}

rt::Task<void> Session::run() {
  for (;;) {
    if (buffer_.size() == 0) {
      stream_.expires_after(limits_.idle);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), use_tuple);
      if (ec) {
        break;
      }
      buffer_.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits_.header_limit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // each route's limit applies after the head
    stream_.expires_after(limits_.head);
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
      continue;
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
    if (!co_await read_body(parser, route)) {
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
        qlog::error(TARGET, "handler failed: {}", e.what());
      } catch (const std::exception& e) {
        qlog::error(TARGET, "handler failed: {}", e.what());
      }
      if (!res) {
        res = empty_reply(http::status::internal_server_error);
      }
      if (!co_await write(std::move(*res), head_method, keep, version) || !keep) {
        break;
      }
    } else if (const auto* s = std::get_if<StreamHandler>(&route.handler)) {
      co_await stream(co_await (*s)(std::move(ctx)), head_method, version);
      break;
    }
  }
  close();
}

}  // namespace

rt::Result<tcp::acceptor> listen(const rt::Executor& ex, const tcp::endpoint& endpoint) {
  tcp::acceptor acc(ex);
  beast::error_code ec;
  acc.open(endpoint.protocol(), ec);
  if (!ec) {
    acc.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acc.bind(endpoint, ec);
  }
  if (!ec) {
    acc.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return rt::Error(fmt::format("ポート {} を使用できません（{}）", endpoint.port(), ec.message()));
  }
  return acc;
}

rt::Task<rt::Result<void>> serve(tcp::acceptor acceptor, std::shared_ptr<const RouteTable> table, HttpLimits limits) {
  auto sessions = std::make_shared<Sessions>();
  rt::Result<void> result;
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (ec == asio::error::operation_aborted) {
      break;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of descriptors: wait for connections to end instead of spinning.
      qlog::warn(TARGET, "accept: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      if (auto [tec] = co_await pause.async_wait(use_tuple); tec) {
        break;
      }
      continue;
    }
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) {
        continue;
      }
      result = rt::Error("accept failed", rt::Error(ec.message()));
      break;
    }
    auto session = std::make_shared<Session>(std::move(socket), table, limits);
    auto id = sessions->add(session);
    auto slot = session->cancel_slot();
    asio::co_spawn(strand, session->run(),
                   asio::bind_cancellation_slot(slot, [session, sessions, id](std::exception_ptr ep) {
                     if (ep) {
                       try {
                         std::rethrow_exception(ep);
                       } catch (const boost::system::system_error& e) {
                         if (e.code() != asio::error::operation_aborted) {
                           qlog::debug(TARGET, "connection ended: {}", e.what());
                         }
                       } catch (const std::exception& e) {
                         qlog::warn(TARGET, "connection ended: {}", e.what());
                       }
                     }
                     sessions->remove(id);
                   }));
  }

  // Stop: no new connections, close the open ones, wait for them a little.
  co_await asio::this_coro::reset_cancellation_state();
  beast::error_code ignored;
  acceptor.close(ignored);
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lk(sessions->mu);
    for (auto& [id, weak] : sessions->live) {
      if (auto s = weak.lock()) {
        open.push_back(std::move(s));
      }
    }
  }
  for (auto& s : open) {
    s->stop();
  }
  open.clear();
  auto deadline = std::chrono::steady_clock::now() + limits.stop;
  while (sessions->count() > 0 && std::chrono::steady_clock::now() < deadline) {
    co_await rt::with_timeout(deadline - std::chrono::steady_clock::now(), sessions->changed.wait());
  }
  co_return result;
}

}  // namespace server
