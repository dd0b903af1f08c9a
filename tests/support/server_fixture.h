#pragma once
// A real server on an ephemeral loopback port, its own runtime and its own
// configuration folder, and a blocking HTTP client with time-outs.

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "rt/runtime.h"
#include "server/http.h"
#include "server/router.h"
#include "server/routes.h"
#include "support/scoped_home.h"

namespace servertest {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using server::Request;
using server::Response;

using TempHome = testsupport::ScopedHome;

class TestServer {
 public:
  // Serves `routes` (the application's table when empty) on 127.0.0.1:0.
  explicit TestServer(std::vector<server::Route> routes = {}, server::HttpLimits limits = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const server::RouteTable& table() const { return *table_; }
  rt::Runtime& runtime() { return runtime_; }

  // The in-process entry point, from a made-up peer address.
  Response call(const std::string& peer_ip, Request req);

  // Cancels serving and waits for it to return (up to 10 s); true when it did.
  bool stop();

 private:
  rt::Runtime runtime_{2};
  std::shared_ptr<const server::RouteTable> table_;
  std::uint16_t port_ = 0;
  std::optional<rt::Executor> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> cancel_;
  std::future<void> done_;
  bool stopped_ = false;
};

// A request as a browser on this machine would send it.
Request make_request(http::verb method, const std::string& target, const std::string& host);

// One connection to 127.0.0.1:port; every read gives up after 10 s.
class Client {
 public:
  explicit Client(std::uint16_t port);
  Response send(const Request& req);
  void write_raw(std::string_view bytes);
  Response read(bool head_request = false);
  // True when the server closed the connection (reads end of stream) within 10 s.
  bool closed_by_peer();
  tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
Response fetch(std::uint16_t port, http::verb method, const std::string& target,
               std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

// Number of open descriptors of this process.
std::size_t open_fds();

}  // namespace servertest
