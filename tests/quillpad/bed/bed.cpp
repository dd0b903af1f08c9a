#include "quillpad/bed/bed.h"

#include <poll.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <stdexcept>

namespace quillpadtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto STEP = 10s;

// Runs one asynchronous step on `io` with the stream's timer set; throws on failure.
template <class Stream, class Start>
void step(asio::io_context& io, Stream& s, Start start, std::chrono::steady_clock::duration limit = STEP) {
  beast::error_code got = asio::error::would_block;
  beast::get_lowest_layer(s).expires_after(limit);
  start([&got](beast::error_code ec, auto&&...) { got = ec; });
  io.restart();
  io.run();
  if (got) {
    throw beast::system_error(got);
  }
}

tcp::endpoint loopback(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

}  // namespace

QuillmarRun::QuillmarRun(testsupport::Env extra) {
  port_ = testsupport::free_port();
  testsupport::Env env = home_.env(std::move(extra));
  proc_ = std::make_unique<testsupport::Proc>(
      std::vector<std::string>{std::string(QM_BINARY_DIR) + "/bin/quillmar", "--headless", "--port", std::to_string(port_)},
      env);
  if (!proc_->wait_for_stdout("listening on http://0.0.0.0:" + std::to_string(port_), 20s)) {
    throw std::runtime_error("quillmar did not start: " + log());
  }
  std::ifstream in(home_.root + "/Quillmar/access_key");
  std::getline(in, key_);
  if (key_.empty()) {
    throw std::runtime_error("no access key");
  }
  // The address is printed just before the socket listens.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (request("GET", "/api/state").status != 200) {
    if (std::chrono::steady_clock::now() > end) {
      throw std::runtime_error("quillmar does not answer: " + log());
    }
    ::poll(nullptr, 0, 20);
  }
}

QuillmarRun::~QuillmarRun() {
  proc_->signal(SIGINT);
  if (!proc_->wait_exit(10s)) {
    proc_->signal(SIGKILL);
  }
}

HttpReply QuillmarRun::request(const std::string& method, const std::string& target, const rt::Json& body) {
  try {
    asio::io_context io;
    beast::tcp_stream s(io);
    step(io, s, [&](auto done) { s.async_connect(loopback(port_), done); });
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set("x-quillmar-key", key_);
    if (!body.is_null()) {
      req.set(http::field::content_type, "application/json");
      req.body() = rt::dump(body);
    }
    req.prepare_payload();
    step(io, s, [&](auto done) { http::async_write(s, req, done); });
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    step(io, s, [&](auto done) { http::async_read(s, buf, res, done); });
    return {static_cast<int>(res.result_int()), res.body()};
  } catch (const std::exception&) {
    return {};
  }
}

rt::Json QuillmarRun::extension(const std::string& id) {
  const rt::Json list = request("GET", "/api/ext").json();
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.value("id", "") == id) {
        return e;
      }
    }
  }
  return nullptr;
}

bool QuillmarRun::set_enabled(const std::string& id, bool enabled) {
  const HttpReply r = request("POST", "/api/ext/" + id, {{"enabled", enabled}});
  if (r.status != 200 || r.json().value("ok", false) != true) {
    return false;
  }
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    const rt::Json e = extension(id);
    if (e.is_object() && e.value("connected", !enabled) == enabled) {
      return true;
    }
    ::poll(nullptr, 0, 20);
  }
  return false;
}

struct WsPhone::Impl {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  bool failed = false;
};

WsPhone::WsPhone(int port, const std::string& key) : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  step(i.io, i.ws, [&](auto done) { beast::get_lowest_layer(i.ws).async_connect(loopback(port), done); });
  step(i.io, i.ws, [&](auto done) { i.ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws?key=" + key, done); });
  send({{"type", "register-mobile"}});
  const rt::Json you = next_of("your-id");
  if (!you.is_object() || !you["id"].is_string()) {
    throw std::runtime_error("no your-id");
  }
  id_ = you["id"].get<std::string>();
}

WsPhone::~WsPhone() {
  try {
    close();
  } catch (const std::exception&) {
  }
}

void WsPhone::send(const rt::Json& msg) {
  auto& i = *impl_;
  const std::string text = rt::dump(msg);
  step(i.io, i.ws, [&](auto done) { i.ws.async_write(asio::buffer(text), done); });
}

void WsPhone::to_quillpad(rt::Json msg) {
  msg["type"] = "ext";
  msg["ext"] = "quillpad";
  send(msg);
}

rt::Json WsPhone::next_of(const std::string& type, std::chrono::milliseconds limit) {
  auto& i = *impl_;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!i.failed && std::chrono::steady_clock::now() < end) {
    beast::flat_buffer buf;
    try {
      step(i.io, i.ws, [&](auto done) { i.ws.async_read(buf, done); }, end - std::chrono::steady_clock::now());
    } catch (const std::exception&) {
      i.failed = true;  // a timed-out read leaves the stream unusable
      break;
    }
    rt::Json m = rt::Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    if (m.is_object() && m.value("type", "") == type) {
      return m;
    }
  }
  return nullptr;
}

void WsPhone::close() {
  auto& i = *impl_;
  if (i.failed || !i.ws.is_open()) {
    return;
  }
  i.failed = true;
  step(i.io, i.ws, [&](auto done) { i.ws.async_close(websocket::close_code::normal, done); });
}

}  // namespace quillpadtest
