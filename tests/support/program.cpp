#include "support/program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

namespace {

std::string read_key(const std::string& config_dir) {
  std::ifstream in(config_dir + "/access_key");
  std::string key;
  std::getline(in, key);
  return key;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Parses what came so far; true once the reply is complete.
bool parse_reply(const std::string& got, bool closed, HttpReply& out) {
  auto head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    return false;
  }
  out = HttpReply{};
  std::size_t at = got.find("\r\n");
  const std::string status_line = got.substr(0, at);
  auto sp = status_line.find(' ');
  if (sp == std::string::npos) {
    return false;
  }
  out.status = std::atoi(status_line.c_str() + sp + 1);
  while (at < head_end) {
    auto next = got.find("\r\n", at + 2);
    std::string line = got.substr(at + 2, next - at - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') {
        value.erase(0, 1);
      }
      out.headers.emplace(lower(line.substr(0, colon)), value);
    }
    at = next;
  }
  out.body = got.substr(head_end + 4);
  if (auto len = out.header("content-length")) {
    const std::size_t want = std::stoul(*len);
    if (out.body.size() >= want) {
      out.body.resize(want);
      return true;
    }
    return false;
  }
  return closed;
}

}  // namespace

Program::Program(Options options) {
  if (options.config_root.empty()) {
    home_ = std::make_unique<TempHome>();
    root_ = home_->root;
  } else {
    root_ = options.config_root;
  }
  port_ = free_port();
  // QM_QUILLMAR runs another build of the program (an older one, to see a test fail).
  const char* bin = std::getenv("QM_QUILLMAR");
  std::vector<std::string> argv{bin != nullptr ? bin : QM_QUILLMAR_BIN, "--headless", "--port", std::to_string(port_)};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  Env env = options.env;
  env["XDG_CONFIG_HOME"] = root_;
  env["HOME"] = root_;
  env.try_emplace("NO_COLOR", "1");
  proc_ = std::make_unique<Proc>(argv, env, std::vector<std::string>{"SPDLOG_LEVEL"});
  if (!proc_->wait_for_stdout("listening on http://0.0.0.0:" + std::to_string(port_), PROGRAM_WAIT)) {
    throw std::runtime_error("quillmar did not start:\n" + log());
  }
  // The address is printed just before the socket listens.
  auto end = std::chrono::steady_clock::now() + PROGRAM_WAIT;
  for (;;) {
    int fd = connect_loopback(port_);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (std::chrono::steady_clock::now() >= end || !proc_->running()) {
      throw std::runtime_error("quillmar does not accept connections:\n" + log());
    }
    ::poll(nullptr, 0, 10);
  }
  key_ = read_key(config_dir());
  if (key_.empty()) {
    throw std::runtime_error("no access key saved:\n" + log());
  }
}

std::string Program::log() {
  proc_->running();  // collects what is in the pipes
  return proc_->out() + proc_->err();
}

std::optional<std::string> HttpReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) {
    return std::nullopt;
  }
  return it->second;
}

HttpReply http_raw(int port, const std::string& raw) {
  HttpReply out;
  int fd = connect_loopback(port);
  if (fd < 0) {
    return out;
  }
  std::size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string got;
  auto end = std::chrono::steady_clock::now() + PROGRAM_WAIT;
  bool closed = false;
  while (!parse_reply(got, closed, out) && !closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      out = HttpReply{};
      break;
    }
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      if (!parse_reply(got, true, out)) {
        out = HttpReply{};
      }
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

HttpReply http(int port, const std::string& method, const std::string& target, const std::string& key,
               const std::optional<std::string>& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Quillmar-Key: " + key + "\r\nConnection: close\r\n";
  if (body) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body;
  } else {
    req += "Content-Length: 0\r\n\r\n";
  }
  return http_raw(port, req);
}

template <class Start>
beast::error_code WsPage::step(std::chrono::milliseconds limit, Start start) {
  beast::error_code got = asio::error::would_block;
  beast::get_lowest_layer(ws_).expires_after(limit);
  start([&got](beast::error_code ec) { got = ec; });
  io_.restart();
  io_.run();
  return got;
}

WsPage::WsPage(int port, const std::string& key, Options options) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.open(asio::ip::tcp::v4());
  if (options.receive_buffer > 0) {
    sock.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  }
  if (auto ec = step(PROGRAM_WAIT, [&](auto done) { beast::get_lowest_layer(ws_).async_connect(ep, done); })) {
    throw beast::system_error(ec);
  }
  if (auto ec = step(PROGRAM_WAIT, [&](auto done) {
        ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/ws?key=" + key, done);
      })) {
    throw beast::system_error(ec);
  }
  ws_.read_message_max(0);
}

void WsPage::send(const std::string& text) {
  auto ec = step(PROGRAM_WAIT, [&](auto done) {
    ws_.async_write(asio::buffer(text), [done](beast::error_code e, std::size_t) { done(e); });
  });
  if (ec) {
    throw beast::system_error(ec);
  }
}

std::optional<std::string> WsPage::read(std::chrono::milliseconds limit) {
  beast::flat_buffer b;
  auto ec = step(limit, [&](auto done) { ws_.async_read(b, [done](beast::error_code e, std::size_t) { done(e); }); });
  if (ec) {
    return std::nullopt;
  }
  return beast::buffers_to_string(b.data());
}

std::optional<std::string> WsPage::read_until_type(const std::string& type, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  const std::string want = "\"type\":\"" + type + "\"";
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return std::nullopt;
    }
    auto m = read(left);
    if (!m) {
      return std::nullopt;
    }
    if (m->find(want) != std::string::npos) {
      return m;
    }
  }
}

void WsPage::register_mobile() {
  send(R"({"type":"register-mobile"})");
  if (!read_until_type("your-id")) {
    throw std::runtime_error("no answer to register-mobile");
  }
}

void WsPage::start_close() {
  ws_.async_close(boost::beast::websocket::close_code::going_away, [](beast::error_code) {});
  io_.restart();
  io_.poll();
}

bool WsPage::ended_by_server(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return false;
    }
    beast::flat_buffer b;
    auto ec = step(left, [&](auto done) { ws_.async_read(b, [done](beast::error_code e, std::size_t) { done(e); }); });
    if (ec) {
      return ec != beast::error::timeout;
    }
  }
}

bool WsPage::ping_answered(std::chrono::milliseconds limit) {
  bool pong = false;
  ws_.control_callback([&](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
    if (kind == boost::beast::websocket::frame_type::pong) {
      pong = true;
      // The read goes on for the next frame: let it time out at once.
      beast::get_lowest_layer(ws_).expires_after(std::chrono::milliseconds(0));
    }
  });
  if (step(limit, [&](auto done) { ws_.async_ping({}, done); })) {
    return false;
  }
  beast::flat_buffer b;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pong) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      break;
    }
    b.clear();
    if (step(left, [&](auto done) { ws_.async_read(b, [done](beast::error_code e, std::size_t) { done(e); }); })) {
      break;
    }
  }
  ws_.control_callback();
  return pong;
}

}  // namespace testsupport
