#include "server/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "logging.h"
#include "rt/runtime.h"

namespace server {

namespace {
using tcp = asio::ip::tcp;

rt::Task<void> answer_not_found(tcp::socket s) {
  static constexpr std::string_view reply = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  char buf[4096];
  co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  co_await asio::async_write(s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
}
}  // namespace

rt::Task<rt::Result<void>> Server::run() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return rt::Error(fmt::format("failed to bind 0.0.0.0:{}", port), rt::Error(ec.message()));
  }
  qlog::info("quillmar::server", "listening on http://0.0.0.0:{}", port);
  for (;;) {
    auto [aec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) {
      if (aec == asio::error::operation_aborted) co_return rt::Result<void>{};
      continue;
    }
    rt::spawn(ex, answer_not_found(std::move(sock)), "http");
  }
}

}  // namespace server
