#pragma once
// An OBS WebSocket (protocol 5) server on loopback, run by a test on a thread
// of its own. It says Hello (with a challenge when it has a password), checks
// the Identify as OBS does (a wrong or missing authentication string closes
// with 4009), then answers requests from a small model of OBS that sends the
// events OBS would. Tests change any step through hooks that run on the
// server's thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace fakeobs {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class SessionState;

// One client's connection, for hooks (server thread) and tests (any thread).
class Session {
 public:
  explicit Session(std::shared_ptr<SessionState> st) : st_(std::move(st)) {}
  int number() const;  // 1 for the first connection
  void send(const Json& msg);
  // The answer to a request (its `d`): result true with `data`, or false with
  // `comment`.
  void respond(const Json& request, const Json& data);
  void fail(const Json& request, const std::string& comment, int code = 600);
  void event(const std::string& type, const Json& data);
  // A close frame after what was queued before it.
  void close(std::uint16_t code, const std::string& reason);
  // The TCP connection closed after what was queued, without a close frame.
  void drop();

 private:
  std::shared_ptr<SessionState> st_;
};

// The part of OBS the model keeps.
struct Model {
  std::string scene = "Scene A";
  std::vector<std::string> scenes{"Scene A", "Scene B"};
  bool streaming = false;
  bool recording = false;
  bool paused = false;
  struct Input {
    bool muted = false;
    double db = 0;
  };
  std::map<std::string, Input> inputs{{"Mic", {}}, {"Desk", {}}};
  struct Item {
    std::string source;
    std::int64_t id;
    bool enabled = true;
  };
  std::map<std::string, std::vector<Item>> items{
      {"Scene A", {{"Colour", 1}, {"Mic", 2}, {"Logo", 7}}},
      {"Scene B", {{"Colour", 1}}},
  };
};

struct Received {
  int session;
  Json msg;
  Clock::time_point at;
};

class FakeObs {
 public:
  struct Options {
    std::string password;  // empty: the Hello asks for no authentication
    bool hello = true;     // false: never says Hello
  };
  explicit FakeObs(Options opts);
  FakeObs() : FakeObs(Options{}) {}
  ~FakeObs();
  FakeObs(const FakeObs&) = delete;
  FakeObs& operator=(const FakeObs&) = delete;

  std::uint16_t port() const { return port_; }

  // Hooks, set before the client connects. Each returns true when it dealt
  // with the message itself; otherwise the default behaviour follows.
  std::function<bool(Session&, const Json& identify)> on_identify;
  std::function<bool(Session&, const Json& request)> on_request;

  // Every message received, in order, and when each session began.
  std::vector<Received> received();
  std::vector<Received> requests(const std::string& type = {});
  std::vector<Clock::time_point> session_starts();
  // The newest session, if any.
  std::optional<Session> session();

  Model model();
  void change_model(const std::function<void(Model&)>& f);

  // Waits for `pred` (checked after each arrival); false after `limit`.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

 private:
  friend class SessionState;
  void record(int session, const Json& msg);
  void serve_request(Session& s, const Json& d);
  void started(const std::shared_ptr<SessionState>& st);

  Options opts_;
  std::uint16_t port_ = 0;
  boost::asio::io_context io_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> received_;
  std::vector<Clock::time_point> starts_;
  std::shared_ptr<SessionState> last_;
  Model model_;
};

}  // namespace fakeobs
