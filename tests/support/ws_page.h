#pragma once
// A page's "/ws" connection on a loopback port, driven from the test thread
// (or a benchmark's), to the real program or to a bed's own server. Like a
// browser's, it sends each message at once (TCP_NODELAY). Every step has its
// limit; one that failed or ran out of time ends the connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/websocket/rfc6455.hpp>

#include "rt/json.h"

namespace testsupport {

inline constexpr std::chrono::seconds PAGE_WAIT{20};

class WsPage {
 public:
  struct Options {
    // Bytes the socket may buffer on its way in (0: the system's default); a
    // small value makes a page that stops reading hold back the server quickly.
    int receive_buffer = 0;
  };
  // Connects to 127.0.0.1:port and opens "/ws?key=<key>"; throws when it cannot.
  WsPage(int port, const std::string& key, Options options);
  WsPage(int port, const std::string& key) : WsPage(port, key, Options{}) {}
  ~WsPage();  // drops the socket without a closing handshake, as a closed tab does
  WsPage(const WsPage&) = delete;
  WsPage& operator=(const WsPage&) = delete;

  // Each throws when it cannot.
  void send(const rt::Json& v);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void ping();

  // The next message as it came; nothing when the connection ended or
  // `limit` passed.
  std::optional<std::string> read(std::chrono::steady_clock::duration limit = PAGE_WAIT);
  // The same parsed (a discarded value when it is no JSON).
  std::optional<rt::Json> next(std::chrono::steady_clock::duration limit = PAGE_WAIT);
  // Reads until a message whose "type" is `type` comes; it, or nothing.
  std::optional<std::string> read_until_type(const std::string& type,
                                             std::chrono::steady_clock::duration limit = PAGE_WAIT);
  // The same parsed; null when none came.
  rt::Json next_of_skipping(const std::string& type, std::chrono::steady_clock::duration limit = PAGE_WAIT);
  // Whether the last read ran out of time.
  bool timed_out() const { return timed_out_; }

  // Registers as a phone and waits for its id, which it returns; throws when
  // none came.
  std::string register_mobile();
  // As the phone page does while the desktop side is still being prepared:
  // sends its screen size ("device-info") until its picture is ready
  // ("stream-ready"), or `limit` passed (false).
  bool ask_for_picture(int width, int height, std::chrono::steady_clock::duration limit = PAGE_WAIT);
  // Registers as the desktop page. It counts as registered once the display's
  // state ("vd-status") came: from then on messages to "host" go to it.
  // Throws when that did not come.
  void register_desktop();

  // Makes the receive buffer this small now (see Options::receive_buffer).
  void shrink_receive_buffer(int bytes);
  // Sends a ping; true when the pong came within `limit`. The server answers
  // it only once it has read every message sent before. The page can only be
  // dropped afterwards (the read waiting for the pong is cut short).
  bool ping_answered(std::chrono::steady_clock::duration limit);

  // Reads until the connection ends: true when the server closed it with a
  // close frame.
  bool wait_closed_by_server(std::chrono::steady_clock::duration limit = PAGE_WAIT);
  // True once the server has ended the connection in any way within `limit`
  // (messages still on their way are read and dropped).
  bool ended_by_server(std::chrono::steady_clock::duration limit = PAGE_WAIT);
  boost::beast::websocket::close_reason close_reason() const;
  // Starts a close without waiting for the answer (a page going away).
  void start_close();
  // The closing handshake within `limit`: true when it was answered. Nothing
  // once the connection is over.
  bool close(std::chrono::steady_clock::duration limit = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool timed_out_ = false;
};

}  // namespace testsupport
