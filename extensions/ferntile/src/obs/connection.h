#pragma once
// One WebSocket connection to OBS, owned by the OBS thread's task. A reader
// loop hands every message to the task through `frames`; the task waits for
// them with its own deadlines, so no read is ever cut short (a Beast stream is
// unusable after a timed-out read).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "obs/status.h"
#include "rt/asio.h"
#include "rt/error.h"
#include "rt/json.h"
#include "rt/notify.h"

namespace ferntile::obs {

namespace beast = boost::beast;

inline constexpr std::chrono::seconds REPLY_TIMEOUT{3};

// How the reader saw the connection end.
struct Ended {
  std::string text;             // the failure text of a read
  bool close_frame = false;     // the server sent a close frame
  std::uint16_t code = 0;       // its code, 0 when it had none
  std::string reason;
};

struct Connection {
  explicit Connection(const rt::Executor& ex) : ws(ex) {}

  beast::websocket::stream<beast::tcp_stream> ws;
  // Filled by the reader: messages that parsed as JSON in arrival order, then
  // how it ended.
  std::deque<rt::Json> frames;
  std::optional<Ended> ended;
  // Set once the server closed the connection, or a read or write failed.
  bool closed = false;

  std::uint64_t counter = 0;              // last request id
  std::deque<rt::Json> pending_events;    // events that came during a request
  SceneItems items;                       // scene item ids by (scene, source)
};

// Runs `on_expiry` once `limit` has passed, unless disarmed first; the
// destructor disarms. The callback may use what the owner's frame holds: it
// never runs after the owner is gone, even when the timer expired just as the
// guarded operation ended.
class Watchdog {
 public:
  Watchdog(const rt::Executor& ex, std::chrono::steady_clock::duration limit, std::function<void()> on_expiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void disarm();
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool armed = true;
    bool fired = false;
    std::function<void()> on_expiry;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// Closes the socket now; the reader ends with it.
void drop(Connection& c);

// Starts the reader loop of `c`; each arrival notifies `wake`.
void start_reader(const std::shared_ptr<Connection>& c, rt::Notify& wake);

// Writes one compact JSON text frame; a failure, or no progress within
// REPLY_TIMEOUT, closes the connection.
rt::Task<rt::Result<void>> send_json(Connection& c, const rt::Json& v);

}  // namespace ferntile::obs
