#pragma once
// The test's own client of OBS: asks OBS what it holds, and changes it the way
// another program would, beside the ferntile under test.

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

namespace obstest {

using Json = nlohmann::json;

class ObsProbe {
 public:
  // Connects and identifies with these event subscriptions (the protocol's
  // bits; none by default); throws on failure.
  ObsProbe(std::uint16_t port, const std::string& password, int subscriptions = 0);
  ~ObsProbe();

  // The `d` of OBS's answer to one request.
  Json request(const std::string& type, const Json& data = Json::object());
  // Its `responseData`; a failed request fails the test.
  Json data(const std::string& type, const Json& data = Json::object());
  // The `d` of the next event OBS sent (also one that came during a
  // request); throws when none comes within `limit`.
  Json next_event(std::chrono::seconds limit = std::chrono::seconds(10));

 private:
  Json read(std::chrono::seconds limit = std::chrono::seconds(10));
  void write(const Json& v);
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  int next_id_ = 1;
  std::deque<Json> events_;
};

}  // namespace obstest
