// One HTTP connection (server/http_connection.h) over a test stream: every
// request delivered in two pieces split at every byte and one byte at a time,
// and a read or write failure injected at each step. Every run ends with the
// connection over, its stream closed and the connection object released.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/auth.h"
#include "server/http_connection.h"
#include "server/reply.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using server::Ctx;
using server::Response;
using TestStream = beast::test::stream;
using Connection = server::detail::HttpConnection<TestStream>;

constexpr std::string_view KEY = "00112233445566778899aabbccddeeff";

rt::Task<Response> hello(Ctx) { co_return server::text_reply(http::status::ok, "hello"); }
rt::Task<Response> echo(Ctx c) { co_return server::text_reply(http::status::ok, c.req.body()); }

rt::Task<server::Streamed> three_chunks(Ctx) {
  server::Streamed s;
  s.head = {http::status::ok, 11};
  auto n = std::make_shared<int>(0);
  s.next = [n]() -> rt::Task<std::optional<server::Chunk>> {
    if (*n == 3) {
      co_return std::nullopt;
    }
    auto text = std::make_shared<std::string>("part" + std::to_string((*n)++) + ";");
    co_return server::Chunk{{asio::buffer(*text)}, text};
  };
  co_return s;
}

std::shared_ptr<const server::RouteTable> table() {
  auto post_echo = server::post("/t/echo", echo);
  post_echo.json_body = true;
  return std::make_shared<const server::RouteTable>(
      std::vector<server::Route>{server::get("/t/hello", hello), post_echo,
                                 server::get("/t/stream", server::StreamHandler(three_chunks))},
      server::AppState{});
}

std::string head(std::string_view line, std::string_view extra = "") {
  return std::string(line) + "\r\nHost: 127.0.0.1:3000\r\nX-Quillmar-Key: " + std::string(KEY) + "\r\n" +
         std::string(extra) + "\r\n";
}

struct Reply {
  unsigned status = 0;
  std::string body;
  bool operator==(const Reply&) const = default;
};

// The replies at the start of `bytes`; one cut short ends the list.
std::vector<Reply> parse_replies(std::string_view bytes) {
  std::vector<Reply> out;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> p;
    beast::error_code ec;
    std::size_t used = 0;
    while (!p.is_done()) {
      auto n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec == http::error::need_more || (n == 0 && !ec)) {
        return out;
      }
      if (ec) {
        ADD_FAILURE() << "unreadable reply: " << ec.message();
        return out;
      }
    }
    out.push_back({p.get().result_int(), p.get().body()});
    bytes.remove_prefix(used);
  }
  return out;
}

struct Case {
  const char* what;
  std::string request;
  std::vector<Reply> replies;  // an empty body here: whatever the body of the reply in one piece is
  bool server_closes;  // false: a keep-alive connection waits for the next request
};

std::vector<Case> cases() {
  const std::string json = R"({"a":[1,2,{"b":"c"}]})";
  return {
      {"GET", head("GET /t/hello HTTP/1.1"), {{200, "hello"}}, false},
      {"POST with a length",
       head("POST /t/echo HTTP/1.1", "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
                                         "\r\n") +
           json,
       {{200, json}},
       false},
      {"POST chunked",
       head("POST /t/echo HTTP/1.1", "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") + "7\r\n" +
           json.substr(0, 7) + "\r\n" + fmt::format("{:x}", json.size() - 7) + "\r\n" + json.substr(7) + "\r\n0\r\n\r\n",
       {{200, json}},
       false},
      {"two pipelined, the second closing",
       head("GET /t/hello HTTP/1.1") + head("GET /t/hello HTTP/1.1", "Connection: close\r\n"),
       {{200, "hello"}, {200, "hello"}},
       true},
      {"streamed reply", head("GET /t/stream HTTP/1.1"), {{200, "part0;part1;part2;"}}, true},
      {"refused without the key", "GET /t/hello HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n", {{403, ""}}, false},
      {"malformed head", "GET /t/hello HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", {{400, ""}}, true},
  };
}

struct Outcome {
  std::string received;
  bool closed_by_server = false;  // before the client hung up
  bool ended_early = false;        // the task returned before the hang-up
  bool ended = false;              // the connection's task returned
  bool released = false;           // and its object is gone
  bool idle = false;               // nothing left to run
};

class HttpSplit : public ::testing::Test {
 protected:
  void SetUp() override { server::auth::install_key(std::string(KEY)); }

  // One connection fed `pieces`, its server side reading at most `read_size`
  // bytes at a time and failing its `fail_at`-th operation and every one
  // after (0: never). The client hangs up once the server is done with what
  // it was sent.
  Outcome run(const std::vector<std::string_view>& pieces, std::size_t read_size, std::size_t fail_at) {
    asio::io_context io;
    beast::test::fail_count fc(fail_at == 0 ? SIZE_MAX : fail_at);
    TestStream server_side(io, fc);
    TestStream client(io);
    client.connect(server_side);
    server_side.read_size(read_size);
    Outcome out;
    auto conn = std::make_shared<Connection>(std::move(server_side),
                                             server::Peer(asio::ip::make_address("127.0.0.1"), 50000), table_,
                                             server::HttpLimits{}, rt::ByteBudget(server::HttpLimits{}.large_bodies));
    std::weak_ptr<Connection> weak = conn;
    asio::co_spawn(io, conn->run(), [&out, conn](std::exception_ptr) mutable {
      out.ended = true;
      conn.reset();
    });
    conn.reset();
    for (auto piece : pieces) {
      beast::error_code ec;  // refused once the server has closed: the rest is not for it
      client.write_some(asio::buffer(piece), ec);
      io.restart();
      io.poll();
    }
    out.received = std::string(client.str());
    client.clear();
    // Closed by the server: a read on the client side ends at once.
    std::optional<beast::error_code> read;
    std::array<char, 16> sink{};
    client.async_read_some(asio::buffer(sink), [&](beast::error_code ec, std::size_t) { read = ec; });
    io.restart();
    io.poll();
    out.closed_by_server = read && *read == asio::error::eof;
    out.ended_early = out.ended;
    client.close();  // the client hangs up
    io.restart();
    io.poll();
    out.released = weak.expired();
    io.restart();
    out.idle = io.poll() == 0;
    return out;
  }

  // The request in one piece gets the case's replies (bodies left empty in
  // the table are taken from it) and the connection ends as the case says.
  void expect_replies(Case& c, const Outcome& whole) {
    auto got = parse_replies(whole.received);
    ASSERT_EQ(got.size(), c.replies.size()) << whole.received;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].status, c.replies[i].status);
      if (c.replies[i].body.empty()) {
        c.replies[i].body = got[i].body;
      }
    }
    EXPECT_EQ(got, c.replies);
    EXPECT_EQ(whole.closed_by_server, c.server_closes);
    expect_clean_end(whole);
  }

  void expect_clean_end(const Outcome& out) {
    EXPECT_TRUE(out.ended);
    EXPECT_TRUE(out.released);
    EXPECT_TRUE(out.idle);
  }

  std::shared_ptr<const server::RouteTable> table_ = table();
};

TEST_F(HttpSplit, RequestsSplitAtEveryByte) {
  for (auto c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string_view all = c.request;
    expect_replies(c, run({all}, 1 << 16, 0));
    for (std::size_t at = 1; at < all.size(); ++at) {
      SCOPED_TRACE("split at " + std::to_string(at));
      auto out = run({all.substr(0, at), all.substr(at)}, 1 << 16, 0);
      EXPECT_EQ(parse_replies(out.received), c.replies) << out.received;
      EXPECT_EQ(out.closed_by_server, c.server_closes);
      expect_clean_end(out);
      if (HasFailure()) {
        return;
      }
    }
    auto out = run({all}, 1, 0);  // and every byte in a read of its own
    EXPECT_EQ(parse_replies(out.received), c.replies) << "one byte a read";
    EXPECT_EQ(out.closed_by_server, c.server_closes);
    expect_clean_end(out);
  }
}

TEST_F(HttpSplit, AFailureAtEveryStepEndsTheConnection) {
  for (auto c : cases()) {
    SCOPED_TRACE(c.what);
    expect_replies(c, run({c.request}, 1 << 16, 0));
    std::size_t step = 1;
    for (; step < 500; ++step) {
      SCOPED_TRACE("failing operation " + std::to_string(step));
      auto out = run({c.request}, 7, step);
      auto replies = parse_replies(out.received);
      // Whatever got out is a prefix of the right answer, never a wrong one.
      ASSERT_LE(replies.size(), c.replies.size());
      EXPECT_TRUE(std::equal(replies.begin(), replies.end(), c.replies.begin()));
      // The failure ends the connection by itself, without the hang-up.
      if (replies != c.replies) {
        EXPECT_TRUE(out.closed_by_server);
        EXPECT_TRUE(out.ended_early);
      }
      expect_clean_end(out);
      if (HasFailure() || replies == c.replies) {
        break;  // every step up to the whole answer has failed once
      }
    }
    EXPECT_LT(step, 500u);
    EXPECT_GT(step, 1u);
  }
}

}  // namespace
