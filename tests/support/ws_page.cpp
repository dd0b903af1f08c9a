// The tests' only "/ws" client: every suite's pages come here, so Beast's
// WebSocket client is compiled once.
#include "support/ws_page.h"

#include <poll.h>

#include <algorithm>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Held at zero because the difference turns negative once `end` has passed, while the steps take
// what comes back as their limit.
Clock::duration left_until(Clock::time_point end) { return std::max(Clock::duration::zero(), end - Clock::now()); }

}  // namespace

// No thread serves the connection: `io` runs inside step(), and briefly in start_close(). Between
// calls nothing is read, and a ping from the server waits for its pong until the page's next step.
// `io` stands before `ws` so that it outlives the stream built on it.
struct WsPage::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  bool over = false;              // a step failed: the connection is of no more use
  bool closed_by_server = false;  // with a close frame

  // Runs one asynchronous step within `limit` (its end closes the socket).
  template <class Start>
  beast::error_code step(Clock::duration limit, Start start) {
    // Starts as an error, so that a step whose handler never ran counts as failed and not as done.
    beast::error_code got = asio::error::would_block;
    // Beast applies a deadline to operations begun after it is set, so this has to come before
    // start().
    beast::get_lowest_layer(ws).expires_after(limit);
    start([&got](beast::error_code ec, auto&&...) { got = ec; });
    // The run() of the step before left the context stopped; without restart() this one would
    // return at once and `got` would stay would_block.
    io.restart();
    // Returns when no work is left, so the handler is done with `got`, and the operation with the
    // caller's buffer, before either goes out of scope.
    io.run();
    if (got) {
      over = true;
      closed_by_server = closed_by_server || got == websocket::error::closed;
    }
    return got;
  }
  beast::error_code read(beast::flat_buffer& b, Clock::duration limit) {
    return step(limit, [&](auto done) { ws.async_read(b, done); });
  }
  void write(const std::string& bytes) {
    if (auto ec = step(PAGE_WAIT, [&](auto done) { ws.async_write(asio::buffer(bytes), done); })) {
      throw beast::system_error(ec);
    }
  }
};

WsPage::WsPage(int port, const std::string& key, Options options) : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  auto& sock = beast::get_lowest_layer(impl_->ws).socket();
  sock.open(asio::ip::tcp::v4());
  // Set between open() and the connect because TCP settles its window scale while connecting. That
  // is why the socket is opened by hand.
  if (options.receive_buffer > 0) {
    sock.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  }
  if (auto ec = impl_->step(PAGE_WAIT, [&](auto done) { beast::get_lowest_layer(impl_->ws).async_connect(ep, done); })) {
    throw beast::system_error(ec);
  }
  sock.set_option(asio::ip::tcp::no_delay(true));
  if (auto ec = impl_->step(PAGE_WAIT, [&](auto done) {
        impl_->ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws?key=" + key, done);
      })) {
    throw beast::system_error(ec);
  }
  // Zero lifts Beast's limit on the size of an incoming message, which would otherwise fail the
  // read of a large one.
  impl_->ws.read_message_max(0);
}

WsPage::~WsPage() = default;

void WsPage::send(const rt::Json& v) { send_text(rt::dump(v)); }

void WsPage::send_text(const std::string& text) {
  // The stream keeps this mode from message to message, so both senders set it each time.
  impl_->ws.text(true);
  impl_->write(text);
}

void WsPage::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->write(bytes);
}

void WsPage::ping() {
  // Done when the ping is written; the pong is not waited for here, as it is in ping_answered().
  if (auto ec = impl_->step(PAGE_WAIT, [&](auto done) { impl_->ws.async_ping({}, done); })) {
    throw beast::system_error(ec);
  }
}

std::optional<std::string> WsPage::read(Clock::duration limit) {
  // Leaves `timed_out_` alone, so timed_out() still tells how the read that ended the connection
  // failed, however often read() is called afterwards.
  if (impl_->over) {
    return std::nullopt;
  }
  beast::flat_buffer b;
  if (auto ec = impl_->read(b, limit)) {
    timed_out_ = ec == beast::error::timeout;
    return std::nullopt;
  }
  return beast::buffers_to_string(b.data());
}

std::optional<rt::Json> WsPage::next(Clock::duration limit) {
  auto m = read(limit);
  if (!m) {
    return std::nullopt;
  }
  return rt::parse_or_discarded(*m);
}

std::optional<std::string> WsPage::read_until_type(const std::string& type, Clock::duration limit) {
  // One deadline for the whole search: with a limit of 20 s, 5 s spent on other messages leaves 15
  // s for the next read.
  const auto end = Clock::now() + limit;
  for (;;) {
    auto left = left_until(end);
    // Giving up between two reads leaves the connection usable, whereas a read that times out
    // closes it.
    if (left <= Clock::duration::zero()) {
      return std::nullopt;
    }
    auto m = read(left);
    if (!m) {
      return std::nullopt;
    }
    const rt::Json v = rt::parse_or_discarded(*m);
    // Messages of another type are dropped here, so a test that needs one of them must read it
    // before searching for a later one.
    if (const auto* t = rt::text_member(v, "type"); t != nullptr && *t == type) {
      return m;
    }
  }
}

rt::Json WsPage::next_of_skipping(const std::string& type, Clock::duration limit) {
  auto m = read_until_type(type, limit);
  return m ? rt::parse_or_discarded(*m) : rt::Json(nullptr);
}

std::string WsPage::register_mobile() {
  send_text(R"({"type":"register-mobile"})");
  const rt::Json yours = next_of_skipping("your-id");
  const auto* id = rt::text_member(yours, "id");
  if (id == nullptr) {
    throw std::runtime_error("no answer to register-mobile");
  }
  return *id;
}

bool WsPage::ask_for_picture(int width, int height, std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const rt::Json info{{"type", "device-info"}, {"screenW", width}, {"screenH", height}, {"refreshHz", 60}};
  while (std::chrono::steady_clock::now() < end) {
    send(info);
    // A "vd-error" says the display is not ready yet: the page asks again.
    for (;;) {
      auto m = next(end - std::chrono::steady_clock::now());
      // Covers an ended connection as well as a limit that ran out; after either, asking again
      // would be no use.
      if (!m) {
        return false;
      }
      const auto* type = rt::text_member(*m, "type");
      if (type != nullptr && *type == "stream-ready") {
        return true;
      }
      if (type != nullptr && *type == "vd-error") {
        // Leaves only the inner loop: after the 100 ms pause the outer one sends the same
        // "device-info" again, if time is left.
        break;
      }
    }
    ::poll(nullptr, 0, 100);
  }
  return false;
}

void WsPage::register_desktop() {
  send_text(R"({"type":"register-host"})");
  if (!read_until_type("vd-status")) {
    throw std::runtime_error("no vd-status after register-host");
  }
}

void WsPage::shrink_receive_buffer(int bytes) {
  beast::get_lowest_layer(impl_->ws).socket().set_option(asio::socket_base::receive_buffer_size(bytes));
}

bool WsPage::ping_answered(Clock::duration limit) {
  bool pong = false;
  // Beast calls this from within a read, never by itself, hence the read loop below. Expiring the
  // deadline makes that read fail, which marks the connection as over even when the pong came.
  impl_->ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) {
      pong = true;
      // The read goes on for the next frame: let it time out at once.
      beast::get_lowest_layer(impl_->ws).expires_after(0ms);
    }
  });
  if (!impl_->step(limit, [&](auto done) { impl_->ws.async_ping({}, done); })) {
    const auto end = Clock::now() + limit;
    while (!pong) {
      auto left = left_until(end);
      beast::flat_buffer b;
      // Messages that arrive ahead of the pong are read into a buffer of their own and dropped.
      if (left <= Clock::duration::zero() || impl_->read(b, left)) {
        break;
      }
    }
  }
  // The callback refers to the local `pong`, so it must be gone before this method returns.
  impl_->ws.control_callback();
  return pong;
}

bool WsPage::wait_closed_by_server(Clock::duration limit) {
  const auto end = Clock::now() + limit;
  // The result of read() is not needed: a failure shows in `over`, and a timeout ends the loop
  // that way too, with `closed_by_server` left as it was.
  while (!impl_->over && Clock::now() < end) {
    read(left_until(end));
  }
  return impl_->closed_by_server;
}

bool WsPage::ended_by_server(Clock::duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    auto left = left_until(end);
    if (left <= Clock::duration::zero()) {
      return false;
    }
    beast::flat_buffer b;
    if (auto ec = impl_->read(b, left)) {
      // A close frame, an end of stream and a reset all count as ended; running out of time is the
      // one error that does not.
      return ec != beast::error::timeout;
    }
  }
}

websocket::close_reason WsPage::close_reason() const { return impl_->ws.reason(); }

void WsPage::start_close() {
  // The handler captures nothing because it may run after this method has returned, in a later
  // step or not at all.
  impl_->ws.async_close(websocket::close_code::going_away, [](beast::error_code) {});
  impl_->io.restart();
  // poll() runs what is ready and does not wait, so the close can begin while the server's answer
  // stays unread.
  impl_->io.poll();
}

bool WsPage::close(Clock::duration limit) {
  if (impl_->over || !impl_->ws.is_open()) {
    return true;
  }
  auto ec = impl_->step(limit, [&](auto done) { impl_->ws.async_close(websocket::close_code::normal, done); });
  // step() sets this only on failure; after an answered close the connection is just as finished.
  impl_->over = true;
  return !ec;
}

}  // namespace testsupport
