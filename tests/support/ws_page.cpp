#include "support/ws_page.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsPage::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
};

WsPage::WsPage(std::uint16_t port, const std::string& key) : impl_(std::make_unique<Impl>()) {
  beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(10));
  beast::get_lowest_layer(impl_->ws).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/ws?key=" + key);
}

WsPage::~WsPage() = default;

void WsPage::send(const rt::Json& v) { send_text(rt::dump(v)); }

void WsPage::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsPage::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

void WsPage::ping() { impl_->ws.ping({}); }

std::optional<rt::Json> WsPage::next(std::chrono::steady_clock::duration limit) {
  if (timed_out_ || closed_) {
    return std::nullopt;
  }
  beast::flat_buffer buf;
  beast::error_code ec;
  // Asynchronous, so the stream's timer bounds the wait.
  beast::get_lowest_layer(impl_->ws).expires_after(limit);
  impl_->ws.async_read(buf, [&](beast::error_code e, std::size_t) { ec = e; });
  impl_->io.restart();
  impl_->io.run();
  if (ec) {
    server_closed_ = ec == websocket::error::closed;
    timed_out_ = ec == beast::error::timeout;
    closed_ = true;
    return std::nullopt;
  }
  return rt::Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
}

rt::Json WsPage::next_of_skipping(const std::string& type, std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto m = next(until - std::chrono::steady_clock::now());
    if (!m) {
      break;
    }
    if (m->is_object() && m->value("type", "") == type) {
      return *m;
    }
  }
  return nullptr;
}

bool WsPage::wait_closed_by_server(std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!closed_ && std::chrono::steady_clock::now() < until) {
    next(until - std::chrono::steady_clock::now());
  }
  return server_closed_;
}

websocket::close_reason WsPage::close_reason() const { return impl_->ws.reason(); }

void WsPage::close() {
  if (timed_out_ || closed_) {
    return;
  }
  closed_ = true;
  beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(5));
  impl_->ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
  impl_->io.restart();
  impl_->io.run();
}

}  // namespace testsupport
