#include "obs/connection.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "rt/json_strict.h"

namespace ferntile::obs {

namespace {

// Messages from OBS are parsed with the depth limit every peer text gets.

rt::Task<void> reader_loop(std::shared_ptr<Connection> c, rt::Notify& wake) {
  for (;;) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await c->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      Ended e;
      if (ec == beast::websocket::error::closed) {
        e.close_frame = true;
        e.code = static_cast<std::uint16_t>(c->ws.reason().code);
        e.reason = std::string(c->ws.reason().reason.c_str());
        e.text = "OBS との接続が切れました";
      } else {
        e.text = fmt::format("OBS との接続が切れました（{}）", ec.message());
      }
      c->ended = std::move(e);
      wake.notify();
      co_return;
    }
    // Binary frames and text that is not JSON are nothing to us; pings were
    // answered inside the read.
    if (!c->ws.got_text()) {
      continue;
    }
    auto parsed = rt::parse_strict(beast::buffers_to_string(buf.data()), {.max_depth = rt::PEER_DEPTH});
    if (!parsed) {
      continue;
    }
    c->frames.push_back(std::move(parsed->value));
    wake.notify();
  }
}

}  // namespace

Watchdog::Watchdog(const rt::Executor& ex, std::chrono::steady_clock::duration limit, std::function<void()> on_expiry)
    : state_(std::make_shared<State>()), timer_(ex, limit) {
  state_->on_expiry = std::move(on_expiry);
  timer_.async_wait([st = state_](boost::system::error_code ec) {
    if (!ec && st->armed) {
      st->armed = false;
      st->fired = true;
      st->on_expiry();
    }
  });
}

Watchdog::~Watchdog() { disarm(); }

void Watchdog::disarm() {
  state_->armed = false;
  state_->on_expiry = nullptr;
  timer_.cancel();
}

void drop(Connection& c) {
  c.closed = true;
  beast::get_lowest_layer(c.ws).close();
}

void start_reader(const std::shared_ptr<Connection>& c, rt::Notify& wake) {
  asio::co_spawn(c->ws.get_executor(), reader_loop(c, wake), asio::detached);
}

rt::Task<rt::Result<void>> send_json(Connection& c, const rt::Json& v) {
  if (c.closed) {
    co_return rt::Error("OBS との接続が切れました");
  }
  std::string text = rt::dump(v);
  // A write that cannot go on (the peer stopped reading) ends the connection
  // rather than the thread's wait.
  Watchdog watchdog(c.ws.get_executor(), REPLY_TIMEOUT, [&c] { beast::get_lowest_layer(c.ws).close(); });
  c.ws.text(true);
  auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  watchdog.disarm();
  if (ec) {
    drop(c);
    co_return rt::errorf("OBS との接続が切れました（{}）", watchdog.fired() ? "書き込みが進みません" : ec.message());
  }
  co_return rt::ok();
}

}  // namespace ferntile::obs
