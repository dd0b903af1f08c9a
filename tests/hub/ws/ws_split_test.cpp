// The "/ws" transport (server/ws_transport.h) and the hub session over a test
// stream: every frame delivered split at every byte, and a read or write
// failure injected at each step of a whole exchange. Every run ends with the
// session over, the hub cleaned up and the server's stream closed and gone.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket.hpp>

#include "hub/session.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_vdisplay.h"
#include "rt/watch.h"
#include "server/ws_transport.h"
#include "support/hub_bed.h"

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using TestStream = beast::test::stream;

constexpr std::string_view UPGRADE =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A client's frame: final, masked, with a payload under 64 KiB.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  }
  const char mask[4] = {0x37, static_cast<char>(0xfa), 0x21, 0x3d};
  f.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  }
  return f;
}

struct Frame {
  int opcode = 0;
  std::string payload;
  bool operator==(const Frame&) const = default;
};

// The server's (unmasked) frames at the start of `bytes`; a frame cut short
// ends the list.
std::vector<Frame> server_frames(std::string_view bytes) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    auto b0 = static_cast<std::uint8_t>(bytes[at]);
    std::size_t len = static_cast<std::uint8_t>(bytes[at + 1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
      if (at + 4 > bytes.size()) {
        break;
      }
      len = (std::size_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) | static_cast<std::uint8_t>(bytes[at + 3]);
      head = 4;
    }
    if (at + head + len > bytes.size()) {
      break;
    }
    out.push_back({b0 & 0x0f, std::string(bytes.substr(at + head, len))});
    at += head + len;
  }
  return out;
}

std::string describe(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    out += fmt::format("[{:x} {}] ", f.opcode, f.payload);
  }
  return out;
}

const std::string REGISTER = R"({"type":"register-mobile"})";

// What a phone sends once it has its id: a ping and the closing handshake.
std::string goodbye_bytes() { return client_frame(0x9, "hi") + client_frame(0x8, std::string("\x03\xe8", 2)); }

class WsSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::fake::reset_vdisplay();
  }
  void TearDown() override { EXPECT_TRUE(bed_.finish()); }

  struct Outcome {
    bool ended = false;        // the session returned within its limit
    bool closed = false;       // the client's side reads the end of the stream
    bool gone = false;         // the server's stream object was released
    std::vector<Frame> frames;  // what the client received after the handshake
  };

  // One phone's exchange over a test stream that reads `read_size` bytes at a
  // time and fails its `fail_at`-th operation after the handshake (0: never).
  Outcome exchange(std::size_t read_size, std::size_t fail_at) {
    asio::io_context client_io;
    beast::test::fail_count fc(fail_at == 0 ? SIZE_MAX : handshake_ops_ + fail_at);
    TestStream server_side(bed_.runtime.context(), fc);
    TestStream client(client_io);
    client.connect(server_side);
    client.write_some(asio::buffer(UPGRADE));
    websocket::stream<TestStream> ws(std::move(server_side));
    beast::error_code ec;
    ws.accept(ec);
    EXPECT_FALSE(ec) << ec.message();
    handshake_ops_ = ws.next_layer().nread() + ws.next_layer().nwrite();
    ws.next_layer().read_size(read_size);
    EXPECT_EQ(client.str().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
    client.clear();

    rt::Watch<std::uint64_t> epoch{0};
    auto session = rt::spawn_joinable(
        bed_.runtime.executor(),
        hub::handle_connection(bed_.hub, server::ws_transport(std::move(ws)), epoch.subscribe(), false), "ws split");
    // The phone registers, waits for its id and the panel view, then leaves.
    Outcome out;
    std::string bytes;
    if (send(client, client_frame(0x1, REGISTER))) {
      read_frames(client, client_io, bytes, 2);
      if (!client_closed_ && send(client, goodbye_bytes())) {
        read_frames(client, client_io, bytes, SIZE_MAX);
      }
    }
    out.ended = bed_.run(session.join(10s));
    out.closed = client_closed_;
    out.frames = server_frames(bytes);
    out.gone = released(client);
    return out;
  }

  // Writes what the phone sends; false when a failed step has already ended
  // the session and let its stream go (the write meets a reset: that end).
  bool send(TestStream& client, const std::string& bytes) {
    beast::error_code ec;
    client.write_some(asio::buffer(bytes), ec);
    if (ec) {
      EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
      client_closed_ = ec == asio::error::connection_reset;
      return false;
    }
    return true;
  }

  // The server's stream object is gone once a write to it is refused. The
  // session's last references go as its tasks' frames unwind, just after the
  // join: a few runtime round trips, which a loaded machine or a sanitizer
  // build may spread over a while (5 s at most).
  bool released(TestStream& client) {
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
      beast::error_code ec;
      client.write_some(asio::buffer(std::string_view("x")), ec);
      if (ec == asio::error::connection_reset) {
        return true;
      }
      bed_.run([]() -> rt::Task<void> { co_return; }());
    }
    return false;
  }

  // What the server writes, into `got`, until `got` holds `frames` frames or
  // the server closes the stream (10 s at most).
  void read_frames(TestStream& client, asio::io_context& io, std::string& got, std::size_t frames) {
    client_closed_ = false;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (server_frames(got).size() < frames) {
      std::array<char, 4096> buf{};
      std::optional<std::pair<beast::error_code, std::size_t>> r;
      client.async_read_some(asio::buffer(buf), [&](beast::error_code e, std::size_t n) { r.emplace(e, n); });
      io.restart();
      io.run_for(until - std::chrono::steady_clock::now());
      if (!r) {
        ADD_FAILURE() << "the server neither wrote nor closed within 10 s";
        client.close();  // the read still pending ends with the stream
        io.restart();
        io.run();
        return;
      }
      got.append(buf.data(), r->second);
      if (r->first) {
        client_closed_ = r->first == asio::error::eof;
        return;
      }
    }
  }

  testsupport::HubBed bed_;
  std::size_t handshake_ops_ = 0;
  bool client_closed_ = false;
};

TEST_F(WsSplit, EveryFrameSplitAtEveryByte) {
  const std::vector<Frame> expected_tail = {{0xA, "hi"}, {0x8, std::string("\x03\xe8", 2)}};
  for (std::size_t read_size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1 << 16}}) {
    SCOPED_TRACE("read size " + std::to_string(read_size));
    auto out = exchange(read_size, 0);
    ASSERT_EQ(out.frames.size(), 4u) << describe(out.frames);
    EXPECT_EQ(out.frames[0].opcode, 0x1);
    EXPECT_EQ(rt::Json::parse(out.frames[0].payload)["type"], "your-id");
    EXPECT_EQ(out.frames[1], (Frame{0x1, R"({"ext":null,"type":"panel-view"})"}));
    EXPECT_EQ(std::vector<Frame>(out.frames.begin() + 2, out.frames.end()), expected_tail);
    EXPECT_TRUE(out.ended);
    EXPECT_TRUE(out.closed);
    EXPECT_TRUE(out.gone);
    EXPECT_TRUE(bed_.wait_connections(0));
    EXPECT_TRUE(bed_.state().clients.empty());
  }
}

TEST_F(WsSplit, AFailureAtEveryStepEndsTheSessionCleanly) {
  exchange(1 << 16, 0);  // counts the handshake's operations
  std::size_t step = 1;
  for (; step < 200; ++step) {
    SCOPED_TRACE("failing operation " + std::to_string(step));
    auto out = exchange(3, step);
    EXPECT_TRUE(out.ended);
    EXPECT_TRUE(out.closed);
    EXPECT_TRUE(out.gone);
    EXPECT_TRUE(bed_.wait_connections(0));
    EXPECT_TRUE(bed_.state().clients.empty()) << "a phone stayed registered";
    if (out.frames.size() == 4 && out.frames[3].opcode == 0x8) {
      break;  // the whole exchange went through: no step left to fail
    }
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
  EXPECT_LT(step, 200u);
  EXPECT_GT(step, 5u) << "too few steps: the failure did not reach the session";
}

}  // namespace
