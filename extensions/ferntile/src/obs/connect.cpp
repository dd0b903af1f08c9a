// Connecting to OBS (TCP, WebSocket handshake, Hello, Identify, Identified)
// and the request/response exchange.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "obs/fields.h"
#include "obs/protocol.h"
#include "obs/worker.h"

namespace ferntile::obs {

namespace {

using tcp = asio::ip::tcp;

constexpr const char* NO_ANSWER = "OBS から返事がありません";

// The Host header of "ws://host:port": an IPv6 literal goes in brackets.
std::string host_header(const Settings& s) {
  if (s.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", s.host, s.port);
  }
  return fmt::format("{}:{}", s.host, s.port);
}

// The failure of a connection that ended before Identified. OBS closes with
// 4009 (or drops the stream) when the authentication string was wrong; any
// other close says what it was.
Failure closed_before_identified(const Ended& e, bool sent_authentication) {
  bool auth_close = !e.close_frame || e.code == 0 || e.code == CLOSE_AUTHENTICATION_FAILED;
  if (sent_authentication && auth_close) {
    return {Reason::WrongPassword, rt::Error("OBS の WebSocket のパスワードが違います")};
  }
  if (e.close_frame && e.code != 0) {
    if (e.reason.empty()) {
      return {Reason::Lost, rt::errorf("OBS との接続が切れました（{}）", e.code)};
    }
    return {Reason::Lost, rt::errorf("OBS との接続が切れました（{}: {}）", e.code, e.reason)};
  }
  return {Reason::Lost, rt::Error(e.text)};
}

}  // namespace

Failure failed_on(const Connection& c, rt::Error e) {
  return {c.ended || c.closed ? Reason::Lost : Reason::NoAnswer, std::move(e)};
}

rt::Task<std::variant<std::shared_ptr<Connection>, Failure>> Worker::connect(const Settings& s) {
  auto ex = co_await asio::this_coro::executor;

  // 1. Resolve, bounded like every other step.
  tcp::resolver resolver(ex);
  Watchdog resolve_limit(ex, REPLY_TIMEOUT, [&resolver] { resolver.cancel(); });
  auto [rec, results] = co_await resolver.async_resolve(s.host, std::to_string(s.port),
                                                         asio::as_tuple(asio::use_awaitable));
  resolve_limit.disarm();
  if (rec) {
    auto why = resolve_limit.fired() ? boost::system::error_code(asio::error::timed_out).message() : rec.message();
    co_return Failure{Reason::Address, rt::errorf("接続先が分かりません（{}）", why)};
  }
  if (results.empty()) {
    co_return Failure{Reason::Address, rt::Error("接続先が分かりません")};
  }

  // 2. TCP to the first address only.
  auto c = std::make_shared<Connection>(ex);
  auto& stream = beast::get_lowest_layer(c->ws);
  stream.expires_after(REPLY_TIMEOUT);
  auto [cec] = co_await stream.async_connect(results.begin()->endpoint(), asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_return Failure{Reason::Unreachable,
                      rt::errorf("OBS につながりません（{}:{}）。OBS の「ツール → WebSocket サーバー設定」を確かめてください",
                                 s.host, s.port)};
  }
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  // 3. The WebSocket handshake, no subprotocol, no headers of ours.
  stream.expires_after(REPLY_TIMEOUT);
  auto [hec] = co_await c->ws.async_handshake(host_header(s), "/", asio::as_tuple(asio::use_awaitable));
  if (hec) {
    drop(*c);
    co_return Failure{Reason::Handshake, rt::errorf("OBS と話せません（{}）", hec.message())};
  }
  // From here on the task's own deadlines bound every wait; a timed-out read
  // would leave the stream unusable.
  stream.expires_never();
  c->ws.set_option(beast::websocket::stream_base::timeout{
      .handshake_timeout = beast::websocket::stream_base::none(),
      .idle_timeout = beast::websocket::stream_base::none(),
      .keep_alive_pings = false,
  });
  start_reader(c, wake_);

  // 4. Hello, and what it asks for.
  auto hello = co_await wait_for_op(*c, op::HELLO);
  if (!hello) {
    Failure f = failed_on(*c, std::move(hello).error());
    drop(*c);
    co_return f;
  }
  auto answer = answer_hello(*hello, s.password);
  if (std::holds_alternative<NoPasswordSet>(answer)) {
    drop(*c);
    co_return Failure{Reason::PasswordNeeded, rt::Error("OBS の WebSocket にパスワードが掛かっています。設定画面で入れてください")};
  }
  std::optional<std::string> authentication;
  if (auto* a = std::get_if<std::string>(&answer)) {
    authentication = std::move(*a);
  }

  // 5. Identify, then Identified.
  const bool sent_authentication = authentication.has_value();
  auto sent = co_await send_json(*c, identify_message(authentication));
  authentication.reset();
  if (!sent) {
    drop(*c);
    co_return Failure{Reason::Lost, std::move(sent).error()};
  }
  auto identified = co_await wait_for_op(*c, op::IDENTIFIED);
  if (!identified) {
    drop(*c);
    if (c->ended) {
      co_return closed_before_identified(*c->ended, sent_authentication);
    }
    co_return Failure{Reason::NoAnswer, std::move(identified).error()};
  }

  status_ = Status{};
  status_.state = State::Connected;
  status_.connected = true;
  co_return c;
}

rt::Task<rt::Result<rt::Json>> Worker::next_message(Connection& c, Clock::time_point deadline) {
  co_await wait(&c, false, deadline);
  if (!c.frames.empty()) {
    rt::Json msg = std::move(c.frames.front());
    c.frames.pop_front();
    co_return msg;
  }
  if (c.ended) {
    c.closed = true;
    co_return rt::Error(c.ended->text);
  }
  co_return rt::Error(NO_ANSWER);
}

rt::Task<rt::Result<rt::Json>> Worker::wait_for_op(Connection& c, int wanted) {
  auto deadline = Clock::now() + REPLY_TIMEOUT;
  for (;;) {
    auto msg = co_await next_message(c, deadline);
    if (!msg) {
      co_return std::move(msg).error();
    }
    if (op_of(*msg) == wanted) {
      co_return member_or_null(*msg, "d");
    }
    // Other messages are dropped.
  }
}

rt::Task<rt::Result<rt::Json>> Worker::request(Connection& c, const std::string& type, rt::Json data) {
  if (c.closed) {
    co_return rt::Error("OBS との接続が切れました");
  }
  std::string id = std::to_string(++c.counter);
  auto sent = co_await send_json(c, request_message(type, id, data));
  if (!sent) {
    co_return std::move(sent).error();
  }
  auto deadline = Clock::now() + REPLY_TIMEOUT;
  for (;;) {
    auto msg = co_await next_message(c, deadline);
    if (!msg) {
      co_return std::move(msg).error();
    }
    if (op_of(*msg) == op::EVENT) {
      // Applied once the request is done, in arrival order.
      c.pending_events.push_back(member_or_null(*msg, "d"));
      continue;
    }
    auto answer = match_response(*msg, id, type);
    if (auto* response = std::get_if<rt::Json>(&answer)) {
      co_return std::move(*response);
    }
    if (auto* failed = std::get_if<Failed>(&answer)) {
      co_return rt::Error(std::move(failed->text));
    }
    // Anything else, a late answer to an earlier request included, is dropped.
  }
}

}  // namespace ferntile::obs
