#pragma once
// The real `quillmar --headless` run by a test, and the two ways a page talks
// to it: plain HTTP requests and a "/ws" connection. Every step has a time
// limit; nothing here sleeps for a fixed time.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/process.h"

namespace testsupport {

inline constexpr std::chrono::seconds PROGRAM_WAIT{20};

// One headless run on a free port with a configuration folder of its own
// (`config_root` is XDG_CONFIG_HOME and HOME; a fresh temporary folder when
// empty). Throws when the program does not come up. QM_QUILLMAR names another
// build of the program to run instead of this one's.
class Program {
 public:
  struct Options {
    std::string config_root;
    std::vector<std::string> args;  // after --headless --port N
    Env env;
  };
  explicit Program(Options options);
  Program() : Program(Options{}) {}

  int port() const { return port_; }
  const std::string& config_root() const { return root_; }
  // <config root>/Quillmar
  std::string config_dir() const { return root_ + "/Quillmar"; }
  // The access key the program saved at start-up.
  const std::string& key() const { return key_; }
  // Everything it printed so far (stdout, then stderr).
  std::string log();
  Proc& proc() { return *proc_; }

 private:
  std::unique_ptr<TempHome> home_;
  std::string root_;
  int port_ = 0;
  std::unique_ptr<Proc> proc_;
  std::string key_;
};

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(const std::string& lower_name) const;
  std::size_t count(const std::string& lower_name) const { return headers.count(lower_name); }
};

// Sends `raw` (a whole request, written as is) to 127.0.0.1:port and reads the
// reply until the server closes or the body's Content-Length is complete.
// A status of 0: no reply in time.
HttpReply http_raw(int port, const std::string& raw);

// A request with Host 127.0.0.1:port, the key header, Connection: close and,
// when `body` is given, a JSON body.
HttpReply http(int port, const std::string& method, const std::string& target, const std::string& key,
               const std::optional<std::string>& body = std::nullopt);

// A page's "/ws" connection.
class WsPage {
 public:
  struct Options {
    // Bytes the socket may buffer on its way in (0: the system's default); a
    // small value makes a page that stops reading hold back the server quickly.
    int receive_buffer = 0;
  };
  // Connects and upgrades; throws when it cannot.
  WsPage(int port, const std::string& key, Options options);
  WsPage(int port, const std::string& key) : WsPage(port, key, Options{}) {}

  void send(const std::string& text);
  // The next message; nothing once the connection ended or after `limit`.
  std::optional<std::string> read(std::chrono::milliseconds limit = PROGRAM_WAIT);
  // Reads until a message with "type":"<type>" comes; it, or nothing.
  std::optional<std::string> read_until_type(const std::string& type,
                                             std::chrono::milliseconds limit = PROGRAM_WAIT);
  // Registers as a phone and waits for its id.
  void register_mobile();
  // Starts a close without waiting for the answer (a page going away).
  void start_close();
  // True once the server has ended the connection within `limit` (messages
  // still on their way are read and dropped).
  bool ended_by_server(std::chrono::milliseconds limit = PROGRAM_WAIT);
  // Sends a ping; true when the pong came within `limit`. The server answers
  // it only once it has read every message sent before. The page can only be
  // dropped afterwards (the read waiting for the pong is cut short).
  bool ping_answered(std::chrono::milliseconds limit);

 private:
  template <class Start>
  boost::beast::error_code step(std::chrono::milliseconds limit, Start start);

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{io_};
};

}  // namespace testsupport
