/*
 * Talks to a running quillmar on a test's behalf, by single HTTP requests and over one phone's
 * WebSocket. Enabling an extension is a POST followed by polling of the extension list, and
 * success is judged by that list, not by the POST's reply alone. A phone sends and reads on the
 * same connection, which it registers while being constructed.
 */
#include "quillpad/bed/bed.h"

#include <poll.h>

#include <stdexcept>

namespace quillpadtest {

using namespace std::chrono_literals;

// The program built here, with the extensions built beside it; the log level
// and display are the test's.
QuillmarRun::QuillmarRun(testsupport::Env extra)
    : program_(testsupport::Program::Options{.env = std::move(extra), .unset = {}, .stop_wait = 10s}) {}

HttpReply QuillmarRun::request(const std::string& method, const std::string& target, const rt::Json& body) {
  testsupport::HttpRequest r{.method = method, .target = target, .key = key()};
  if (!body.is_null()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = rt::dump(body);
  }
  auto reply = testsupport::http(testsupport::HttpPeer{.port = port(), .limit = 10s}, r);
  return {reply.status, std::move(reply.body)};
}

rt::Json QuillmarRun::extension(const std::string& id) {
  const rt::Json list = request("GET", "/api/ext").json();
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.value("id", "") == id) {
        return e;
      }
    }
  }
  return nullptr;
}

bool QuillmarRun::set_enabled(const std::string& id, bool enabled) {
  const HttpReply r = request("POST", "/api/ext/" + id, {{"enabled", enabled}});
  if (r.status != 200 || r.json().value("ok", false) != true) {
    return false;
  }
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    const rt::Json e = extension(id);
    // An entry without "connected" counts as not there yet: the default is false when enabling and
    // true when disabling, so it differs from the wanted value and polling goes on.
    if (e.is_object() && e.value("connected", !enabled) == enabled) {
      return true;
    }
    ::poll(nullptr, 0, 20);
  }
  return false;
}

// Relies on ws_ being declared before id_: the connection must exist before it can register.
WsPhone::WsPhone(int port, const std::string& key) : ws_(port, key), id_(ws_.register_mobile()) {}

WsPhone::~WsPhone() {
  // An exception that left the destructor would end the whole test run.
  try {
    close();
  } catch (const std::exception&) {
  }
}

void WsPhone::to_quillpad(rt::Json msg) {
  msg["type"] = "ext";
  msg["ext"] = "quillpad";
  send(msg);
}

void WsPhone::close() {
  if (!ws_.close(10s)) {
    throw std::runtime_error("the close was not answered");
  }
}

rt::Json WsPhone::next_of(const std::string& type, std::chrono::milliseconds limit) {
  return ws_.next_of_skipping(type, limit);
}

}  // namespace quillpadtest
