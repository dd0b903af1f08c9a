/*
 * Runs the real server inside the test process and talks to it over loopback sockets. TestServer
 * listens, starts the serving coroutine on a strand and keeps a future that is fulfilled when the
 * coroutine ends; stop() cancels it and waits on that future. Client is one blocking connection,
 * and fetch() opens one for a single exchange, while TestServer::call() goes straight to the route
 * table without a socket.
 */
#include "support/server_fixture.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "server/auth.h"
#include "server/table.h"

namespace servertest {

TestServer::TestServer(std::vector<server::Route> routes, server::HttpLimits limits) {
  if (routes.empty()) {
    routes = server::app_routes();
  }
  // Port 0 lets the kernel pick a free port, so servers in parallel tests do not collide. The real
  // number is read back below, before the acceptor is moved into the coroutine.
  auto acceptor = server::listen(runtime_.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  if (!acceptor) {
    throw std::runtime_error(acceptor.error().chain());
  }
  port_ = acceptor->local_endpoint().port();
  server::AppState state;
  // The state needs the port before the table is built, because the table is const from then on.
  state.port = port_;
  table_ = std::make_shared<const server::RouteTable>(std::move(routes), std::move(state));
  strand_ = boost::asio::make_strand(runtime_.executor());
  cancel_ = std::make_shared<boost::asio::cancellation_signal>();
  // Shared with the completion handler, so it lives until the coroutine ends. The handler fulfils
  // it whether serving returned, failed or was cancelled, and drops the outcome.
  auto promise = std::make_shared<std::promise<void>>();
  done_ = promise->get_future();
  boost::asio::co_spawn(*strand_, server::serve(std::move(*acceptor), table_, limits),
                        boost::asio::bind_cancellation_slot(
                            cancel_->slot(), [promise](std::exception_ptr, rt::Result<void>) { promise->set_value(); }));
}

TestServer::~TestServer() { stop(); }

bool TestServer::stop() {
  if (stopped_) {
    return true;
  }
  // Set before the wait, so that the destructor does not cancel a second time after a test has
  // called stop() itself.
  stopped_ = true;
  // A cancellation signal is not thread-safe, so it is emitted on the strand the coroutine runs
  // on. The lambda holds its own reference to the signal.
  boost::asio::post(*strand_, [c = cancel_] { c->emit(boost::asio::cancellation_type::terminal); });
  return done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

Response TestServer::call(const std::string& peer_ip, Request req) {
  server::Peer peer(boost::asio::ip::make_address(peer_ip), 50000);
  return runtime_.block_on(table_->call(peer, std::move(req)));
}

// The 11 is Beast's way to write HTTP/1.1. An empty `host` leaves the Host header out, for tests
// of requests without one.
Request make_request(http::verb method, const std::string& target, const std::string& host) {
  Request req{method, target, 11};
  if (!host.empty()) {
    req.set(http::field::host, host);
  }
  req.prepare_payload();
  return req;
}

Client::Client(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  timeval tv{10, 0};
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Response Client::send(const Request& req) {
  boost::system::error_code ec;
  // A server that refuses early may close before the whole body is written;
  // its reply is still there to read.
  http::write(socket_, req, ec);
  // A reply to HEAD may carry a Content-Length but never has a body; without this flag the parser
  // would wait for bytes that do not come.
  return read(req.method() == http::verb::head);
}

void Client::write_raw(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

Response Client::read(bool head_request) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(512 * 1024 * 1024);
  parser.skip(head_request);
  // Bytes read past the end of this reply stay in `buffer_` for the next read() on the same
  // connection. A failed read or a malformed reply throws.
  http::read(socket_, buffer_, parser);
  return parser.release();
}

// Data that still arrives is read and thrown away until the connection ends, so call it after the
// replies of interest have been read. A reset counts as closed too.
bool Client::closed_by_peer() {
  std::array<char, 256> sink{};
  for (;;) {
    boost::system::error_code ec;
    socket_.read_some(boost::asio::buffer(sink), ec);
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) {
      return true;
    }
    if (ec) {
      return false;  // time-out
    }
  }
}

Response fetch(std::uint16_t port, http::verb method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  Client c(port);
  auto req = make_request(method, target, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) {
    // set() replaces a field of the same name, so a caller can override Host; of two equal names
    // in `headers` the last one wins.
    req.set(k, v);
  }
  req.body() = std::move(body);
  // make_request worked out the length for an empty body, so it has to be done again now that the
  // body is in place.
  req.prepare_payload();
  return c.send(req);
}

// The count includes the descriptor that the directory listing itself holds open, so compare two
// results of this function and not one with a fixed number.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace servertest
