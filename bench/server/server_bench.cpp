/*
 * Times the server's round trip for a small keep-alive GET, its JSON record reading and its QR
 * data URL. The request and JSON benchmarks each have a baseline doing comparable work without the
 * server code: a bare socket echo and a plain nlohmann parse. The request benchmark starts a
 * server on a free loopback port, then builds its request from the port and key that this start
 * put in place, so the server must exist before the request text does.
 */
#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/beast/http.hpp>

#include "rt/runtime.h"
#include "server/auth.h"
#include "server/http.h"
#include "server/qr.h"
#include "server/reader.h"
#include "server/reply.h"
#include "server/router.h"

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The handler only returns a fixed object, so the figure reflects the request path around it.
rt::Task<server::Response> small(server::Ctx) { co_return server::json_reply({{"ok", true}}); }

std::string request_bytes(std::uint16_t port) {
  // Reads the key installed by Running, so call it after that constructor. HTTP/1.1 without a
  // Connection header keeps the socket open for the next pass.
  return "GET /b?key=" + server::auth::current_key() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept-Language: ja\r\n\r\n";
}

// The server under test, on its own runtime.
struct Running {
  rt::Runtime runtime{2};
  std::uint16_t port = 0;
  Running() {
    server::auth::install_key(server::auth::new_key());
    // Port 0 lets the system choose a free port. It is read back on the next line because the
    // acceptor is moved away below.
    auto acc = server::listen(runtime.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port = acc->local_endpoint().port();
    auto table = std::make_shared<const server::RouteTable>(std::vector<server::Route>{server::get("/b", small)},
                                                            server::AppState{});
    // The lambda captures nothing: acceptor and table are parameters, which live in the coroutine
    // frame. Captures would dangle once the temporary lambda is gone.
    rt::spawn(runtime.executor(), [](tcp::acceptor a, std::shared_ptr<const server::RouteTable> t) -> rt::Task<void> {
      (void)co_await server::serve(std::move(a), std::move(t));  // runs until the benchmark ends
    }(std::move(*acc), table));
  }
};

void BM_KeepAliveRequest(benchmark::State& state) {
  Running srv;
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), srv.port));
  auto req = request_bytes(srv.port);
  // Kept across passes, since a read may leave bytes beyond one response in it.
  boost::beast::flat_buffer buf;
  for (auto _ : state) {
    boost::asio::write(s, boost::asio::buffer(req));
    http::response<http::string_body> res;
    http::read(s, buf, res);
    benchmark::DoNotOptimize(res.body().size());
  }
}
BENCHMARK(BM_KeepAliveRequest)->UseRealTime();

// Baseline: the same bytes echoed back by a bare loopback server.
void BM_LoopbackEcho(benchmark::State& state) {
  boost::asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  // Only blocking calls are used here, so nobody has to run the io_context that both threads
  // share.
  std::thread echo([&] {
    tcp::socket peer(io);
    acc.accept(peer);
    std::array<char, 4096> b{};
    boost::system::error_code ec;
    for (;;) {
      auto n = peer.read_some(boost::asio::buffer(b), ec);
      if (ec) {
        return;
      }
      boost::asio::write(peer, boost::asio::buffer(b.data(), n), ec);
    }
  });
  tcp::socket s(io);
  s.connect(acc.local_endpoint());
  auto req = request_bytes(acc.local_endpoint().port());
  // Exactly the request's size, so the read below returns once the whole echo is back, even if it
  // arrives in pieces.
  std::string back(req.size(), '\0');
  for (auto _ : state) {
    boost::asio::write(s, boost::asio::buffer(req));
    boost::asio::read(s, boost::asio::buffer(back));
  }
  // Closing first ends the echo thread's read with an error, which is its only way out; joining
  // before that would hang.
  s.close();
  echo.join();
}
BENCHMARK(BM_LoopbackEcho)->UseRealTime();

server::Request json_request() {
  // 11 is Beast's notation for HTTP/1.1.
  server::Request req{http::verb::post, "/", 11};
  req.set(http::field::content_type, "application/json; charset=utf-8");
  req.body() = R"({"width":2532,"height":1170,"fps":120,"extra":{"a":[1,2,3],"b":"text"}})";
  return req;
}

void BM_ReadJsonRecord(benchmark::State& state) {
  auto req = json_request();
  for (auto _ : state) {
    auto r = server::read_json<server::VdParams>(req);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadJsonRecord);

// Baseline: nlohmann's own parse of the same body.
void BM_JsonParse(benchmark::State& state) {
  auto req = json_request();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(req.body());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_JsonParse);

void BM_QrDataUrl(benchmark::State& state) {
  const std::string url = "http://192.168.1.20:3000/mobile?key=0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    auto d = server::qr::data_url(url);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_QrDataUrl);

}  // namespace

BENCHMARK_MAIN();
