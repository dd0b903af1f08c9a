#pragma once
// The OBS thread's one task and everything it owns: the settings and watched
// names, the status, the commands waiting for it, the reconnect delay. Only
// this task touches them; it runs on the thread's own io_context.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "obs/obs.h"
#include "obs/connection.h"
#include "obs/settings.h"
#include "obs/status.h"
#include "rt/asio.h"
#include "rt/error.h"
#include "rt/notify.h"

namespace ferntile::obs {

inline constexpr std::chrono::seconds FIRST_DELAY{2};
// OBS that comes back is found within about this long.
inline constexpr std::chrono::seconds MAX_DELAY{5};

// The wait after `delay`: twice as long, at most MAX_DELAY.
std::chrono::seconds next_delay(std::chrono::seconds delay);

inline constexpr const char* NOT_CONFIGURED = "OBS の接続が設定されていません";
inline constexpr const char* NOT_CONNECTED = "OBS につながっていません";

// Thrown out of any wait once the inbox has closed: the thread ends at once,
// wherever it was.
struct Stopped {};

// A failed attempt or connection: why, for the pages, and the words.
struct Failure {
  Reason reason;
  rt::Error error;
};

// A wait or request on `c` that failed: the connection went, or OBS kept silent.
Failure failed_on(const Connection& c, rt::Error e);

class Worker {
 public:
  explicit Worker(Output out) : out_(std::move(out)) {}

  // Body of the thread: until the inbox closes.
  rt::Task<void> run(rt::Receiver<Command> inbox);

 private:
  using Clock = std::chrono::steady_clock;
  // How a connected run ended: without a failure when the connection settings
  // changed.
  struct RunEnd {
    std::optional<Failure> failure;
  };

  // Inbox and arrivals.
  rt::Task<void> forward(rt::Receiver<Command> inbox);
  rt::Task<void> wait(const Connection* conn, bool commands, std::optional<Clock::time_point> deadline);
  Command take_command();

  // Connection (connect.cpp).
  rt::Task<std::variant<std::shared_ptr<Connection>, Failure>> connect(const Settings& s);
  // The next message of `c` before `deadline`; else how the connection ended,
  // or "no answer".
  rt::Task<rt::Result<rt::Json>> next_message(Connection& c, Clock::time_point deadline);
  rt::Task<rt::Result<rt::Json>> wait_for_op(Connection& c, int op);
  rt::Task<rt::Result<rt::Json>> request(Connection& c, const std::string& type, rt::Json data = rt::Json::object());

  // Connected (control.cpp).
  rt::Task<RunEnd> run_connected(Connection& c, bool& was_up);
  rt::Task<rt::Result<void>> refresh(Connection& c);
  rt::Task<rt::Result<std::int64_t>> scene_item_id(Connection& c, const std::string& scene, const std::string& source);
  // Nothing to do more, or how the run ends.
  rt::Task<std::optional<RunEnd>> handle_connected(Connection& c, Command cmd);
  rt::Task<rt::Result<void>> run_action(Connection& c, const rt::Json& action);
  rt::Task<rt::Result<void>> run_slide(Connection& c, const Slide& slide);
  rt::Task<void> answer_lists(Connection& c, const rt::Json& req_id);
  void apply_events(Connection& c);

  // Not connected (thread.cpp).
  // Whether the connection settings changed.
  bool read_settings(const rt::Json& config);
  void handle_offline(Command cmd, const char* text);
  rt::Task<void> back_off();
  void report_failure(const Failure& f);
  void push_status();
  void reply_api(const rt::Json& req_id, int status, rt::Json body);
  void toast(const std::string& target, const std::string& text);

  Output out_;
  std::deque<Command> commands_;
  bool inbox_closed_ = false;
  rt::Notify wake_;  // a command, a frame or the inbox's end arrived

  std::optional<Settings> settings_;
  Watched watched_;
  Status status_;
  std::optional<Status> last_pushed_;
  std::chrono::seconds delay_ = FIRST_DELAY;
  // A press or slide during a wait tries at once, once a wait: it stays
  // queued for the connection, or is told the attempt failed.
  bool tried_for_press_ = false;
};

}  // namespace ferntile::obs
