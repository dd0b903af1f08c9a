#pragma once
// The application's route table over a real hub, capture and virtual display
// (on whichever platform backend the program links), reachable in-process and,
// when asked, on a loopback port; plus a WebSocket client that speaks for a
// phone. Shared by the tests and the benchmarks.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "hub/hub.h"
#include "rtc/rtc.h"
#include "rt/runtime.h"
#include "server/auth.h"
#include "server/fixture.h"
#include "server/http.h"
#include "server/router.h"
#include "server/table.h"

namespace mediatest {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using rt::Json;

class Bed {
 public:
  // `fps` is the --vd-fps value; the set-up object is built but not started.
  explicit Bed(std::uint32_t fps = 60) {
    key_ = server::auth::load_or_create_key();
    vd = std::make_shared<vdisplay::macos_backend::SharedVDisplay>(1920, 1080, fps);
    setup = setup::Setup::create(vd, 1920, 1080, fps);
    hub::HubParts parts;
    parts.ex = runtime.executor();
    parts.vd = vd;
    parts.capture = capture;
    parts.setup = setup;
    parts.rtc = std::make_shared<rtc::Rtc>(capture);
    parts.fps = fps;
    parts.seams.h264_available = [] { return false; };
    hub = std::make_shared<hub::Hub>(std::move(parts));
    server::AppState state{vd, capture, hub, setup, 0};
    table = std::make_shared<const server::RouteTable>(server::app_routes(), state);
  }

  ~Bed() {
    // Sessions end on their own first: stopping the server while one is still
    // closing would cancel its tasks from another strand.
    for (int i = 0; i < 1000 && hub->live_connections.load() != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    if (cancel_) {
      boost::asio::post(*strand_, [c = cancel_] { c->emit(boost::asio::cancellation_type::terminal); });
      done_.wait_for(10s);
    }
    runtime.block_on(capture.stop_and_wait());
    // Set-up still running would act on the display after the test.
    for (int i = 0; i < 3000 && setup->running(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    hub.reset();
    runtime.shutdown();
  }

  // Serves the table on 127.0.0.1 and returns the port.
  std::uint16_t serve() {
    auto acceptor = server::listen(runtime.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    if (!acceptor) {
      throw std::runtime_error(acceptor.error().chain());
    }
    port = acceptor->local_endpoint().port();
    strand_ = boost::asio::make_strand(runtime.executor());
    cancel_ = std::make_shared<boost::asio::cancellation_signal>();
    auto promise = std::make_shared<std::promise<void>>();
    done_ = promise->get_future();
    boost::asio::co_spawn(*strand_, server::serve(std::move(*acceptor), table),
                          boost::asio::bind_cancellation_slot(
                              cancel_->slot(), [promise](std::exception_ptr, rt::Result<void>) { promise->set_value(); }));
    return port;
  }

  // Set-up run to its end (the virtual display, or the mirror, exists after
  // it); false when it did not end ready within 30 s.
  bool make_ready() {
    if (!setup->start()) {
      return false;
    }
    for (int i = 0; i < 3000 && setup->running(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return std::holds_alternative<setup::Ready>(setup->state());
  }

  // One API request in-process, from this machine, with the key.
  server::Response call(http::verb method, const std::string& target, std::string body = {},
                        std::string content_type = "application/json") {
    server::Request req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:3000");
    req.set("x-quillmar-key", current_key());
    if (!body.empty()) {
      req.set(http::field::content_type, content_type);
    }
    req.body() = std::move(body);
    req.prepare_payload();
    server::Peer peer(boost::asio::ip::make_address("127.0.0.1"), 50000);
    return runtime.block_on(table->call(peer, std::move(req)));
  }
  hub::HubState state() {
    return runtime.block_on([](hub::Hub& h) -> rt::Task<hub::HubState> {
      auto st = co_await h.state.lock();
      co_return *st;
    }(*hub));
  }
  template <class F>
  void with_state(F f) {
    runtime.block_on([](hub::Hub& h, F f) -> rt::Task<void> {
      auto st = co_await h.state.lock();
      f(*st);
    }(*hub, std::move(f)));
  }

  static std::string current_key() { return server::auth::current_key(); }

  servertest::TempHome home;  // first: the key and settings land in it
  rt::Runtime runtime{4};
  vdisplay::macos_backend::VDisplayHandle vd;
  capture::Capture capture;
  std::shared_ptr<setup::Setup> setup;
  std::shared_ptr<hub::Hub> hub;
  std::shared_ptr<const server::RouteTable> table;
  std::uint16_t port = 0;

 private:
  std::string key_;
  std::optional<rt::Executor> strand_;
  std::shared_ptr<boost::asio::cancellation_signal> cancel_;
  std::future<void> done_;
};

// A phone's "/ws" connection, blocking, every read bounded.
class Phone {
 public:
  explicit Phone(std::uint16_t port) : ws_(io_) {
    boost::beast::get_lowest_layer(ws_).connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?key=" + server::auth::current_key());
  }
  ~Phone() {
    if (failed_) {
      return;  // a read gave up half-way: only closing the socket is left
    }
    boost::beast::get_lowest_layer(ws_).expires_after(5s);
    ws_.async_close(websocket::close_code::normal, [](boost::system::error_code) {});
    io_.restart();
    io_.run();
  }
  void send(const Json& v) { ws_.write(boost::asio::buffer(rt::dump(v))); }

  // The next text message within `limit`; nothing after it passed (the
  // connection is then unusable) or when closed.
  std::optional<Json> next(std::chrono::steady_clock::duration limit = 20s) {
    // Asynchronous, so the stream's timer bounds the wait.
    boost::beast::get_lowest_layer(ws_).expires_after(limit);
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    ws_.async_read(buf, [&](boost::system::error_code e, std::size_t) { ec = e; });
    io_.restart();
    io_.run();
    if (ec) {
      failed_ = true;
      return std::nullopt;
    }
    return Json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
  }
  // The next message of this type (other types are skipped); null when none
  // came within `limit`.
  Json next_of(const std::string& type, std::chrono::steady_clock::duration limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto m = next(until - std::chrono::steady_clock::now());
      if (!m) {
        break;
      }
      if (m->value("type", "") == type) {
        return *m;
      }
    }
    return nullptr;
  }

 private:
  boost::asio::io_context io_;
  websocket::stream<boost::beast::tcp_stream> ws_;
  bool failed_ = false;
};

}  // namespace mediatest
