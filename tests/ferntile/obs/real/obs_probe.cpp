/*
 * Talks to OBS over its WebSocket one step at a time: the constructor connects, answers the
 * greeting and waits for op 2, and only then can requests be made. Every message comes in through
 * one read with a time limit. Events that arrive while a request looks for its answer are queued,
 * and next_event empties that queue before it reads again.
 */
#include "obs_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "obs/protocol.h"

namespace obstest {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

ObsProbe::ObsProbe(std::uint16_t port, const std::string& password, int subscriptions) : ws_(io_) {
  beast::get_lowest_layer(ws_).expires_after(5s);
  beast::get_lowest_layer(ws_).connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
  Json hello = read();
  Json d = {{"rpcVersion", 1}, {"eventSubscriptions", subscriptions}};
  if (hello["d"].contains("authentication")) {
    const Json& a = hello["d"]["authentication"];
    d["authentication"] = ferntile::obs::auth_string(password, a["salt"], a["challenge"]);
  }
  write({{"op", 1}, {"d", d}});
  for (;;) {
    Json m = read();
    if (m["op"] == 2) {
      break;
    }
  }
  // From here each read has its own bound.
  beast::get_lowest_layer(ws_).expires_never();
}

ObsProbe::~ObsProbe() {
  beast::get_lowest_layer(ws_).close();
}

Json ObsProbe::read(std::chrono::seconds limit) {
  beast::flat_buffer buf;
  std::optional<beast::error_code> result;
  ws_.async_read(buf, [&](beast::error_code ec, std::size_t) { result = ec; });
  // An io_context that ran out of work stays stopped, and run_for would return at once without
  // this.
  io_.restart();
  io_.run_for(limit);
  if (!result) {
    beast::get_lowest_layer(ws_).cancel();
    io_.restart();
    // The handler refers to buf and result in this frame, so the cancelled read must finish before
    // the throw unwinds them.
    io_.run();
    throw std::runtime_error("OBS said nothing within " + std::to_string(limit.count()) + " s");
  }
  if (*result) {
    throw std::runtime_error("OBS connection ended: " + result->message());
  }
  return Json::parse(beast::buffers_to_string(buf.data()));
}

void ObsProbe::write(const Json& v) {
  ws_.text(true);
  ws_.write(asio::buffer(v.dump()));
}

Json ObsProbe::request(const std::string& type, const Json& data) {
  std::string id = "probe-" + std::to_string(next_id_++);
  write({{"op", 6}, {"d", {{"requestType", type}, {"requestId", id}, {"requestData", data}}}});
  for (;;) {
    Json m = read();
    // Answers with another id are dropped; only events are kept.
    if (m["op"] == 7 && m["d"]["requestId"] == id) {
      return m["d"];
    }
    if (m["op"] == 5) {
      events_.push_back(m["d"]);
    }
  }
}

Json ObsProbe::next_event(std::chrono::seconds limit) {
  while (events_.empty()) {
    // The limit holds for each read, so a message that is no event starts it anew.
    Json m = read(limit);
    if (m["op"] == 5) {
      events_.push_back(m["d"]);
    }
  }
  Json e = std::move(events_.front());
  events_.pop_front();
  return e;
}

Json ObsProbe::data(const std::string& type, const Json& data) {
  Json d = request(type, data);
  // Records the failure without stopping; the caller then gets null if there is no responseData.
  EXPECT_EQ(d["requestStatus"]["result"], true) << type << ": " << d.dump();
  return d.value("responseData", Json());
}

}  // namespace obstest
