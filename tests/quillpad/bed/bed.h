#pragma once
// The real quillmar as a user runs it, for tests and benchmarks of its
// extensions: `quillmar --headless` on a free port with a home of its own
// (it finds the extensions built beside it), plain HTTP calls with its access
// key, and a phone on "/ws" (the shared launcher and clients of
// support/program.h). Every wait is bounded.

#include <chrono>
#include <optional>
#include <string>

#include "rt/json.h"
#include "support/program.h"

namespace quillpadtest {

struct HttpReply {
  int status = 0;
  std::string body;
  rt::Json json() const { return rt::Json::parse(body, nullptr, false); }
};

class QuillmarRun {
 public:
  // Starts quillmar and waits until it serves (up to 20 s); throws when it
  // does not. At the end it is interrupted and given 10 s.
  explicit QuillmarRun(testsupport::Env extra = {});

  // One request from loopback with the key header; status 0 when it failed.
  HttpReply request(const std::string& method, const std::string& target, const rt::Json& body = nullptr);
  // Enables or disables an extension and waits (up to 10 s) until its
  // process is running, or gone.
  bool set_enabled(const std::string& id, bool enabled);
  // The "/api/ext" entry of an extension, null when not listed.
  rt::Json extension(const std::string& id);

  int port() const { return program_.port(); }
  const std::string& key() const { return program_.key(); }
  testsupport::Proc& proc() { return program_.proc(); }
  std::string log() const { return program_.log(); }

 private:
  testsupport::Program program_;
};

// A phone's "/ws" connection, registered: blocking calls, each bounded.
class WsPhone {
 public:
  WsPhone(int port, const std::string& key);
  // Closes the connection as close() does; a failure is not reported.
  ~WsPhone();

  const std::string& id() const { return id_; }
  void send(const rt::Json& msg) { ws_.send(msg); }
  // An "ext" message to quillpad: {"type": "ext", "ext": "quillpad", ...msg}.
  void to_quillpad(rt::Json msg);
  // The next message of `type` within `limit` (others are skipped); null
  // when none came.
  rt::Json next_of(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes the connection and waits (up to 10 s) for the close to be
  // answered; throws when it is not.
  void close();

 private:
  testsupport::WsPage ws_;
  std::string id_;
};

}  // namespace quillpadtest
