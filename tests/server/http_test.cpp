// The HTTP layer itself: HEAD, pipelining, streamed replies, WebSocket
// upgrades, time-outs of slow clients, stopping, and a bounded load.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "support/server_fixture.h"
#include "server/auth.h"
#include "server/reply.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;
using server::Ctx;

// The HEAD test expects a Content-Length of 5 from this text, so the two change together.
rt::Task<Response> hello(Ctx) { co_return server::text_reply(http::status::ok, "hello"); }
// Sends the request's X-Id back, which lets a test tell which request a reply belongs to. The
// tests compare the whole JSON text, so a further field here breaks them.
rt::Task<Response> echo_id(Ctx c) {
  co_return server::json_reply({{"id", std::string(c.req["x-id"])}, {"peer", c.peer.address().to_string()}});
}
// 8 << 20 is 8,388,608 bytes. Eight pipelined requests for it make 64 MiB of replies for the
// client that does not read.
rt::Task<Response> big(Ctx) { co_return server::bytes_reply(http::status::ok, "application/octet-stream", std::string(8 << 20, 'b')); }
rt::Task<Response> param(Ctx c) { co_return server::json_reply({{"a", c.params.get("a")}, {"rest", c.params.get("rest")}}); }

// The head names no length, so the body goes out chunked; 11 stands for HTTP/1.1. The body is
// whatever next yields until it returns nullopt.
rt::Task<server::Streamed> three_chunks(Ctx) {
  server::Streamed s;
  s.head = {http::status::ok, 11};
  s.head.set(http::field::content_type, "text/plain");
  // The counter sits behind a pointer because the lambda is not mutable: it may not change its
  // captures, but it may change the int they point to.
  auto n = std::make_shared<int>(0);
  // This lambda is a coroutine, and its captures stay in the lambda object, not in the coroutine's
  // frame. s.next must therefore outlive each task it has returned.
  s.next = [n]() -> rt::Task<std::optional<server::Chunk>> {
    if (*n == 3) {
      co_return std::nullopt;
    }
    // The buffer only refers to the string's bytes, so the string travels along as the chunk's
    // second member and lives as long as the chunk. The calls give part0;, part1; and part2;, and
    // the fourth ends the body.
    auto text = std::make_shared<std::string>("part" + std::to_string((*n)++) + ";");
    co_return server::Chunk{{boost::asio::buffer(*text)}, text};
  };
  co_return s;
}

// Fulfilled when the endless body's generator is dropped.
std::shared_ptr<std::promise<void>> g_stream_dropped;
// Fulfils its promise when the last owner lets go. A promise can be fulfilled once, and a second
// set_value would throw out of this destructor, so a test that opens several endless streams
// leaves the global pointer empty.
struct DropSignal {
  std::shared_ptr<std::promise<void>> p;
  ~DropSignal() {
    if (p) {
      p->set_value();
    }
  }
};

// Yields one chunk and then stalls, so within a test's time the body ends only by the server
// dropping the generator. That frees the lambda's captures, and with them the DropSignal.
rt::Task<server::Streamed> endless(Ctx) {
  server::Streamed s;
  s.head = {http::status::ok, 11};
  auto drop = std::make_shared<DropSignal>();
  // The global is read while the request is handled, so a test has to set it before sending the
  // request.
  drop->p = g_stream_dropped;
  auto first = std::make_shared<bool>(true);
  s.next = [drop, first]() -> rt::Task<std::optional<server::Chunk>> {
    // The first call finds true and leaves false behind, so each later call goes on to the timer.
    if (std::exchange(*first, false)) {
      // A static string outlives every chunk that refers to it, which is why the chunk needs no
      // owner and passes nullptr.
      static const std::string hi = "first";
      co_return server::Chunk{{boost::asio::buffer(hi)}, nullptr};
    }
    // The timer lives in the coroutine's frame, so destroying a suspended generator also cancels
    // the wait. A cancelled wait throws here and does not reach the co_return below.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 1h);
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return std::nullopt;
  };
  co_return s;
}

// The endless body with a bound on what may wait unsent in the socket.
rt::Task<server::Streamed> endless_bounded(Ctx c) {
  auto s = co_await endless(std::move(c));
  // These 32,768 bytes are what the socket option test reads back from the kernel; change both
  // together.
  s.unsent_limit = 32 * 1024;
  co_return s;
}

// Answers each message with its text and the peer's address until a read or a write fails. The
// upgrade is taken by value, so the WebSocket stays open as long as this coroutine runs.
rt::Task<void> echo_ws(server::WsUpgrade up) {
  boost::beast::flat_buffer b;
  for (;;) {
    // as_tuple hands the error back as a value, so a client that closes ends the loop quietly
    // instead of throwing.
    auto [ec, n] = co_await up.ws.async_read(b, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      co_return;
    }
    // The reply is a copy of its own: the read buffer is emptied next, and the write refers to
    // these bytes until it completes.
    auto reply = boost::beast::buffers_to_string(b.data()) + " from " + up.peer.address().to_string();
    // async_read appends to the buffer. Without this, the second reply would begin with the first
    // message again.
    b.consume(b.size());
    up.ws.text(true);
    auto [wec, wn] = co_await up.ws.async_write(boost::asio::buffer(reply), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wec) {
      co_return;
    }
  }
}

// /t/p/static/z fits both /t/p patterns, and the more general one is listed first; the specificity
// test expects the literal segment to win all the same. /t/id also takes POST, which gives the
// slow body test a route.
std::vector<server::Route> routes() {
  return {
      server::get("/t/hello", hello),
      server::get("/t/id", echo_id),
      server::post("/t/id", echo_id),
      server::get("/t/big", big),
      server::get("/t/p/:a/*rest", param),
      server::get("/t/p/static/*rest", param),
      server::get("/t/stream", server::StreamHandler(three_chunks)),
      server::get("/t/endless", server::StreamHandler(endless)),
      server::get("/t/endless-bounded", server::StreamHandler(endless_bounded)),
      server::get("/t/ws", server::WsHandler(echo_ws)),
  };
}

// Short enough for a test to wait until a slow client is really closed. Fields not set here keep
// their defaults, and tests that need other values start from these and change them.
server::HttpLimits quick_limits() {
  server::HttpLimits l;
  l.idle = 2s;
  l.head = 1s;
  l.untrusted_head = 1s;
  l.body = 1s;
  l.write = 1s;
  return l;
}

class HttpTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the server already exists when the key is loaded.
  // Requests come later, from the test bodies.
  void SetUp() override { server::auth::load_or_create_key(); }
  std::string key() const { return server::auth::current_key(); }
  // Joins the key with "?" or, when the path already has a query, with "&": /a becomes /a?key=K
  // and /a?b=1 becomes /a?b=1&key=K.
  std::string with_key(const std::string& path) const {
    return path + (path.find('?') == std::string::npos ? "?key=" : "&key=") + key();
  }
  // Declared before the server, so the temporary home is there first and goes last.
  TempHome home;
  TestServer srv{routes(), quick_limits()};
};

TEST_F(HttpTest, HeadAnswersLikeGetWithoutBody) {
  Client c(srv.port());
  auto head = c.send(make_request(http::verb::head, with_key("/t/hello"), srv.host()));
  EXPECT_EQ(head.result(), http::status::ok);
  // HEAD reports the length a GET would send, here the five bytes of "hello", though no body
  // follows.
  EXPECT_EQ(head[http::field::content_length], "5");
  EXPECT_TRUE(head.body().empty());
  // The connection is still in step: the next reply is whole.
  EXPECT_EQ(c.send(make_request(http::verb::get, with_key("/t/hello"), srv.host())).body(), "hello");
}

TEST_F(HttpTest, PathParametersAndSpecificity) {
  // %20 is decoded in the single segment and %2F in the wildcard, which takes everything that is
  // left, slashes included.
  auto r = fetch(srv.port(), http::verb::get, with_key("/t/p/x%20y/a/b%2Fc"));
  EXPECT_EQ(r.body(), R"({"a":"x y","rest":"a/b/c"})");
  EXPECT_EQ(fetch(srv.port(), http::verb::get, with_key("/t/p/static/z")).body(), R"({"a":"","rest":"z"})");
  // A capture has to hold something. /t/p/x/ leaves nothing for *rest and /t/p//y nothing for :a,
  // so neither matches; an encoded NUL byte gets 400 instead of 404.
  EXPECT_EQ(fetch(srv.port(), http::verb::get, with_key("/t/p/x/")).result(), http::status::not_found);
  EXPECT_EQ(fetch(srv.port(), http::verb::get, with_key("/t/p//y")).result(), http::status::not_found);
  EXPECT_EQ(fetch(srv.port(), http::verb::get, with_key("/t/p/%00/y")).result(), http::status::bad_request);
}

TEST_F(HttpTest, PipelinedRequestsAnsweredInOrder) {
  Client c(srv.port());
  std::string batch;
  for (int i = 0; i < 10; ++i) {
    batch += "GET " + with_key("/t/id") + " HTTP/1.1\r\nHost: " + srv.host() + "\r\nX-Id: " + std::to_string(i) + "\r\n\r\n";
  }
  // All ten requests leave in one piece before any reply is read, so the server finds later
  // requests already waiting behind the first.
  c.write_raw(batch);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(c.read().body(), fmt::format(R"({{"id":"{}","peer":"127.0.0.1"}})", i));
  }
}

TEST_F(HttpTest, MalformedAndOversizedHeadsAreRefused) {
  Client garbage(srv.port());
  // After a head that does not parse there is no telling where the next request starts, so the 400
  // is followed by closing the connection.
  garbage.write_raw("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(garbage.read().result(), http::status::bad_request);
  EXPECT_TRUE(garbage.closed_by_peer());

  Client huge(srv.port());
  std::string head = "GET " + with_key("/t/hello") + " HTTP/1.1\r\nHost: " + srv.host() + "\r\n";
  // A hundred fields of 1014 or 1015 bytes each bring the head to more than 101,000 bytes. Each
  // field is well formed, so it is the size that gets refused.
  for (int i = 0; i < 100; ++i) {
    head += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  }
  huge.write_raw(head + "\r\n");
  EXPECT_EQ(huge.read().result(), http::status::request_header_fields_too_large);
  EXPECT_TRUE(huge.closed_by_peer());
}

TEST_F(HttpTest, ConnectionCloseIsHonoured) {
  Client c(srv.port());
  auto req = make_request(http::verb::get, with_key("/t/hello"), srv.host());
  // On an HTTP/1.1 request this adds "Connection: close"; without it the server would wait for
  // another request.
  req.keep_alive(false);
  EXPECT_EQ(c.send(req).body(), "hello");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(HttpTest, StreamedReplyIsChunked) {
  auto r = fetch(srv.port(), http::verb::get, with_key("/t/stream"));
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_TRUE(r.chunked());
  // The parser has already removed the chunk framing, so the three parts read as one text.
  EXPECT_EQ(r.body(), "part0;part1;part2;");
}

TEST_F(HttpTest, StreamEndsWhenTheClientLeaves) {
  g_stream_dropped = std::make_shared<std::promise<void>>();
  auto dropped = g_stream_dropped->get_future();
  {
    // The block bounds the client's life: its end is what the server has to notice while the
    // generator sleeps.
    Client c(srv.port());
    c.write_raw("GET " + with_key("/t/endless") + " HTTP/1.1\r\nHost: " + srv.host() + "\r\n\r\n");
    // Reads the head alone, since waiting for the whole reply would mean waiting for a body that
    // does not end.
    http::response_parser<http::empty_body> p;
    boost::beast::flat_buffer b;
    http::read_header(c.socket(), b, p);
    EXPECT_EQ(p.get().result(), http::status::ok);
  }
  // Five seconds is far below the generator's one hour, so a ready future means that the server
  // dropped it, not that it ran out.
  EXPECT_EQ(dropped.wait_for(5s), std::future_status::ready);
}

TEST_F(HttpTest, WebSocketUpgrade) {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), srv.port()));
  ws.handshake(srv.host(), with_key("/t/ws"));
  ws.write(boost::asio::buffer(std::string("ping")));
  boost::beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(boost::beast::buffers_to_string(b.data()), "ping from 127.0.0.1");
  ws.close(websocket::close_code::normal);

  // Without the key the guard answers before any upgrade.
  websocket::stream<tcp::socket> refused(io);
  refused.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), srv.port()));
  websocket::response_type res;
  boost::system::error_code ec;
  // This overload keeps the server's answer. Any status but 101 makes the handshake fail, so the
  // error and the 403 are checked together.
  refused.handshake(res, srv.host(), "/t/ws", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result(), http::status::forbidden);

  // A plain GET on the upgrade route is refused and the connection stays usable.
  Client c(srv.port());
  EXPECT_EQ(c.send(make_request(http::verb::get, with_key("/t/ws"), srv.host())).result(), http::status::bad_request);
  EXPECT_EQ(c.send(make_request(http::verb::get, with_key("/t/hello"), srv.host())).body(), "hello");
}

// The server's end of the connection whose client end is `client` (the server
// runs in this process, so its descriptor is one of ours); -1 when none is.
int server_end_of(const tcp::socket& client) {
  // The two ends see the same pair of ports the other way round. With the client on 50000 and the
  // server on 8080, the client's own descriptor has local 50000, and the one looked for has local
  // 8080 and peer 50000.
  const auto mine = client.local_endpoint();
  const auto theirs = client.remote_endpoint();
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t n = sizeof local;
    socklen_t m = sizeof peer;
    // Passes over whatever is not a connected IPv4 socket: plain files fail getsockname, other
    // families fail the comparison, and the listener fails getpeername because it has no peer.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) {
      continue;
    }
    // The kernel's structures hold ports in network byte order, Asio's port() gives host order.
    if (ntohs(local.sin_port) == theirs.port() && ntohs(peer.sin_port) == mine.port()) {
      return fd;
    }
  }
  return -1;
}

// Returns -1 when the option cannot be read, which matches none of the values expected below.
int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t n = sizeof v;
  return ::getsockopt(fd, level, name, &v, &n) == 0 ? v : -1;
}

// Two small messages in a row leave at once, whatever the route: Nagle's
// algorithm would hold the second until the client's (maybe delayed) ACK.
TEST_F(HttpTest, AcceptedConnectionsSendSmallMessagesAtOnce) {
  g_stream_dropped.reset();  // nobody waits for these streams to end
  struct Case {
    std::string what;
    std::function<void(Client&)> use;
    int unsent_limit;  // TCP_NOTSENT_LOWAT the route asks for; 0 = the system's
  };
  // ASSERT_EQ returns from this lambda, not from the test. The body stays unread and the caller
  // keeps the client open, so the server's socket still exists when it is inspected.
  auto read_head = [&](Client& c, const std::string& path) {
    c.write_raw("GET " + with_key(path) + " HTTP/1.1\r\nHost: " + srv.host() + "\r\n\r\n");
    http::response_parser<http::empty_body> p;
    boost::beast::flat_buffer b;
    http::read_header(c.socket(), b, p);
    ASSERT_EQ(p.get().result(), http::status::ok);
  };
  const std::vector<Case> cases{
      {"a request", [&](Client& c) { EXPECT_EQ(c.send(make_request(http::verb::get, with_key("/t/hello"), srv.host())).body(), "hello"); }, 0},
      {"a WebSocket", [&](Client& c) {
         // The upgrade is written by hand so that it runs over a Client like the other cases, and
         // its socket can be passed to server_end_of.
         c.write_raw("GET " + with_key("/t/ws") + " HTTP/1.1\r\nHost: " + srv.host() +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
         http::response_parser<http::empty_body> p;
         boost::beast::flat_buffer b;
         http::read_header(c.socket(), b, p);
         ASSERT_EQ(p.get().result(), http::status::switching_protocols);
       }, 0},
      {"a stream", [&](Client& c) { read_head(c, "/t/endless"); }, 0},
      {"a stream bounded in the socket", [&](Client& c) { read_head(c, "/t/endless-bounded"); }, 32 * 1024},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(srv.port());
    // Comes before the lookup because connect can succeed before the server has accepted. A reply
    // proves that the server's descriptor exists and that the route has begun.
    k.use(c);
    const int fd = server_end_of(c.socket());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    if (k.unsent_limit > 0) {
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), k.unsent_limit);
    }
  }
}

TEST_F(HttpTest, SlowAndSilentClientsAreClosedWithoutHoldingOthers) {
  // Four ways to stall: a head cut off inside a field name, no bytes at all, two of ten promised
  // body bytes, and 64 MiB of replies left unread.
  Client slow_head(srv.port());
  slow_head.write_raw("GET /t/hello HTTP/1.1\r\nHo");
  Client silent(srv.port());
  Client slow_body(srv.port());
  slow_body.write_raw("POST " + with_key("/t/id") + " HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Length: 10\r\n\r\nab");
  Client never_reads(srv.port());
  std::string many;
  for (int i = 0; i < 8; ++i) {
    many += "GET " + with_key("/t/big") + " HTTP/1.1\r\nHost: " + srv.host() + "\r\n\r\n";
  }
  never_reads.write_raw(many);
  ::shutdown(never_reads.socket().native_handle(), SHUT_RD);

  // Everyone else is served meanwhile.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fetch(srv.port(), http::verb::get, with_key("/t/hello")).body(), "hello");
  }
  // never_reads is not asked: after SHUT_RD its own reads end whatever the server does.
  EXPECT_TRUE(slow_head.closed_by_peer());
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(slow_body.closed_by_peer());
}

// A connection that has not shown the key has its head's time counted from
// its accept: a byte now and then does not keep it, while one that has shown
// the key may wait between requests.
TEST(HttpCrowd, AHeadNotInTimeFromTheAcceptEndsTheConnection) {
  TempHome home;
  server::auth::load_or_create_key();
  auto limits = quick_limits();
  // With idle and head at 30 s, the 500 ms limit is the one of the three that can close the
  // dribbling client while it is being fed.
  limits.idle = 30s;
  limits.head = 30s;
  limits.untrusted_head = 500ms;
  TestServer srv(routes(), limits);
  Client trusted(srv.port());
  EXPECT_EQ(trusted.send(make_request(http::verb::get, "/t/hello?key=" + server::auth::current_key(), srv.host()))
                .body(),
            "hello");
  Client dribbling(srv.port());
  std::atomic<bool> closed{false};
  std::thread feed([&] {
    const std::string head = "GET /t/hello HTTP/1.1\r\nHost: " + srv.host() + "\r\nX-Filler: ";
    // A hundred bytes at 50 ms apart take about five seconds, ten times the limit. After the fixed
    // text each byte is an "x" in the filler's value, so the head does not become complete.
    for (std::size_t i = 0; !closed && i < 100; ++i) {
      boost::system::error_code ec;
      // Writing to a connection the server has closed is expected to fail. The error code ends the
      // loop, where an exception leaving the thread would end the process.
      boost::asio::write(dribbling.socket(), boost::asio::buffer(i < head.size() ? head.substr(i, 1) : "x"), ec);
      if (ec) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  EXPECT_TRUE(dribbling.closed_by_peer());
  // Set before the join, so the feeder stops at its next turn instead of sending the rest.
  closed = true;
  feed.join();
  // Silent since its first request, for longer than the 500 ms allowed before the key is shown,
  // this connection is still served.
  EXPECT_EQ(trusted.send(make_request(http::verb::get, "/t/hello?key=" + server::auth::current_key(), srv.host()))
                .body(),
            "hello");
}

// Bodies of 64 KiB and more share one allowance across connections: one that
// does not fit beside those being read waits, unread, and then gets 503;
// small bodies never wait.
TEST(HttpBodies, LargeBodiesShareOneAllowanceAcrossConnections) {
  TempHome home;
  server::auth::load_or_create_key();
  auto limits = quick_limits();
  // 2 MiB in all: one body of 1.5 MiB fits, and a second beside it would need 3 MiB.
  limits.large_bodies = 2u << 20;
  limits.large_body_wait = 300ms;
  limits.body = 5s;  // the first body stalls while the others are tried
  // Replies with the length as a bare JSON number, hence "60000" without quotes in the checks.
  auto size_of = [](Ctx c) -> rt::Task<Response> { co_return server::json_reply(c.req.body().size()); };
  TestServer srv({server::with_limit(server::post("/t/size", size_of), 4u << 20)}, limits);
  const std::string target = "/t/size?key=" + server::auth::current_key();
  // The extra fields go in before the blank line that ends the head, so each has to bring its own
  // line ending.
  auto head = [&](std::size_t length, const std::string& more = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n" + more + "\r\n";
  };
  // 1.5 MiB being read holds most of the allowance. The server answers
  // "100 Continue" once it has taken the share, so the waiter below never
  // asks before that.
  Client holder(srv.port());
  holder.write_raw(head(1536u << 10, "Expect: 100-continue\r\n"));
  ASSERT_EQ(holder.read().result(), http::status::continue_);
  // The body stops after 4096 bytes, which keeps the share taken while the other clients are
  // tried.
  holder.write_raw(std::string(4096, 'a'));

  Client waiter(srv.port());
  waiter.write_raw(head(1536u << 10, "Expect: 100-continue\r\n"));
  // Only 0.5 MiB is free, so the wait of 300 ms runs out. The first answer is the 503 itself, with
  // no 100 Continue before it.
  auto busy = waiter.read();
  EXPECT_EQ(busy.result(), http::status::service_unavailable);
  EXPECT_EQ(busy[http::field::retry_after], "5");

  Client small(srv.port());
  EXPECT_EQ(small.send(make_request(http::verb::post, target, srv.host())).body(), "0");
  Client below(srv.port());
  // 60,000 is below 65,536, so this body passes while the holder still has its share.
  below.write_raw(head(60'000) + std::string(60'000, 'b'));
  EXPECT_EQ(below.read().body(), "60000");

  // Once the first is read whole, its share comes back.
  holder.write_raw(std::string((1536u << 10) - 4096, 'a'));
  // Reading this reply before the next client starts makes sure that the whole body has been taken
  // in.
  EXPECT_EQ(holder.read().body(), std::to_string(1536u << 10));
  Client after(srv.port());
  after.write_raw(head(1536u << 10) + std::string(1536u << 10, 'c'));
  EXPECT_EQ(after.read().body(), std::to_string(1536u << 10));

  // A chunked body counts as its route's limit: more than the whole
  // allowance, taken only while nothing else is.
  Client chunked(srv.port());
  chunked.write_raw("POST " + target + " HTTP/1.1\r\nHost: " + srv.host() +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.read().body(), "5");
}

TEST_F(HttpTest, StopClosesListenerAndConnections) {
  Client idle(srv.port());
  // One finished exchange leaves this connection waiting between requests, while the WebSocket
  // below waits inside its handler's read. Stopping has to end both kinds.
  EXPECT_EQ(idle.send(make_request(http::verb::get, with_key("/t/hello"), srv.host())).body(), "hello");
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), srv.port()));
  ws.handshake(srv.host(), with_key("/t/ws"));

  // Fatal on failure, since the reads below could block on a server that is still running.
  ASSERT_TRUE(srv.stop());
  EXPECT_TRUE(idle.closed_by_peer());
  boost::beast::flat_buffer b;
  boost::system::error_code ec;
  ws.read(b, ec);
  EXPECT_TRUE(ec);
  tcp::socket probe(io);
  probe.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), srv.port()), ec);
  EXPECT_TRUE(ec);
}

TEST_F(HttpTest, BoundedLoadLosesNothingAndLeaksNoDescriptor) {
  // Both ends of each connection belong to this process, so the count also shows a socket the
  // server fails to close.
  const std::size_t before = open_fds();
  constexpr int THREADS = 8;
  constexpr int CONNECTIONS_PER_THREAD = 16;
  constexpr int ROUNDS = 10;
  constexpr int PIPELINE = 4;
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};

  // A few slow clients sit on their connections the whole time.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Client>(srv.port()));
    slow.back()->write_raw("GET /t/hello HTTP/1.1\r\n");
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The thread number is copied because the loop goes on changing it. The rest is shared by
    // reference, which holds because the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      try {
        std::vector<std::unique_ptr<Client>> conns;
        for (int c = 0; c < CONNECTIONS_PER_THREAD; ++c) {
          conns.push_back(std::make_unique<Client>(srv.port()));
        }
        for (int round = 0; round < ROUNDS; ++round) {
          // Writes to all sixteen connections before reading from any, so a thread has up to 64
          // requests open at once.
          for (int c = 0; c < CONNECTIONS_PER_THREAD; ++c) {
            std::string batch;
            for (int p = 0; p < PIPELINE; ++p) {
              // The id names thread, connection, round and place in the batch, such as 3-5-2-1, so
              // a reply that lands on another connection or out of order cannot match.
              batch += fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nX-Id: {}-{}-{}-{}\r\n\r\n", with_key("/t/id"),
                                   srv.host(), t, c, round, p);
            }
            conns[static_cast<std::size_t>(c)]->write_raw(batch);
          }
          for (int c = 0; c < CONNECTIONS_PER_THREAD; ++c) {
            for (int p = 0; p < PIPELINE; ++p) {
              auto r = conns[static_cast<std::size_t>(c)]->read();
              auto want = fmt::format(R"({{"id":"{}-{}-{}-{}","peer":"127.0.0.1"}})", t, c, round, p);
              if (r.body() == want) {
                ++answered;
              } else {
                ++wrong;
              }
            }
          }
        }
      } catch (const std::exception&) {
        // A broken connection ends its thread's work and counts as one wrong answer, however many
        // replies are lost; the total of 8 * 16 * 10 * 4 = 5120 shows the rest.
        ++wrong;
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), THREADS * CONNECTIONS_PER_THREAD * ROUNDS * PIPELINE);
  for (auto& s : slow) {
    EXPECT_TRUE(s->closed_by_peer());
  }
  slow.clear();

  // Every connection's descriptor goes once its client has gone.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The server closes its ends some time after the clients have gone, so the count is polled for
  // up to ten seconds.
  while (open_fds() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(open_fds(), before);
}

}  // namespace
}  // namespace servertest
