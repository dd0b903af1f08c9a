#pragma once
// A page's "/ws" connection on a loopback port, driven from the test thread
// (or a benchmark's): every read has its limit.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/websocket/rfc6455.hpp>

#include "rt/json.h"

namespace testsupport {

class WsPage {
 public:
  // Connects to 127.0.0.1:port and opens "/ws?key=<key>"; throws when it cannot.
  WsPage(std::uint16_t port, const std::string& key);
  ~WsPage();  // drops the socket without a closing handshake, as a closed tab does
  WsPage(const WsPage&) = delete;
  WsPage& operator=(const WsPage&) = delete;

  void send(const rt::Json& v);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void ping();

  // The next text message; nothing when the connection closed or `limit`
  // passed (the connection is over after either).
  std::optional<rt::Json> next(std::chrono::steady_clock::duration limit = std::chrono::seconds(20));
  // The next message of this type, other types skipped; null when none came.
  rt::Json next_of_skipping(const std::string& type,
                            std::chrono::steady_clock::duration limit = std::chrono::seconds(20));
  bool timed_out() const { return timed_out_; }
  // Reads until the connection ends; true when the server closed it with a
  // close frame.
  bool wait_closed_by_server(std::chrono::steady_clock::duration limit = std::chrono::seconds(20));
  boost::beast::websocket::close_reason close_reason() const;
  // The closing handshake (at most 5 s); nothing once the connection ended.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool timed_out_ = false;
  bool server_closed_ = false;
  bool closed_ = false;  // by either side, or a failed read: nothing more to read
};

}  // namespace testsupport
