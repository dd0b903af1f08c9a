// Start-up and the line loop on the main thread.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "actions/actions.h"
#include "actions/foreground.h"
#include "actions/volume.h"
#include "live/live.h"
#include "obs/obs.h"
#include "panel.h"
#include "platform/input.h"
#include "platform/typing.h"
#include "rt/text.h"

namespace ferntile {

namespace {

// Both within the second the end may take.
constexpr auto MACRO_STOP_LIMIT = std::chrono::milliseconds(300);
constexpr auto SPARE_WAIT_LIMIT = std::chrono::milliseconds(600);

// Lines of standard input, without their "\n" (and one "\r" before it); the
// last line may lack its "\n". A read error counts as the end.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  std::optional<std::string> next() {
    for (;;) {
      auto nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        return take(nl, nl + 1);
      }
      scan_ = buf_.size();
      if (ended_) {
        if (start_ == buf_.size()) {
          return std::nullopt;
        }
        return take(buf_.size(), buf_.size());
      }
      fill();
    }
  }

 private:

  std::string take(std::size_t end, std::size_t next) {
    std::string line;
    if (start_ == 0 && next == buf_.size()) {
      // The whole buffer is this line (the usual case for a long one): hand
      // it over instead of copying it.
      line = std::move(buf_);
      line.resize(end);
      buf_ = std::string();
      start_ = scan_ = 0;
    } else {
      line.assign(buf_, start_, end - start_);
      start_ = scan_ = next;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    return line;
  }

  void fill() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    ssize_t n;
    do {
      n = ::read(fd_, chunk_.data(), chunk_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      ended_ = true;
      return;
    }
    buf_.append(chunk_.data(), static_cast<std::size_t>(n));
  }

  int fd_;
  std::vector<char> chunk_ = std::vector<char>(64 * 1024);  // a pipe hands over at most this at a time
  std::string buf_;
  std::size_t start_ = 0;  // where the next line begins
  std::size_t scan_ = 0;   // searched for "\n" up to here
  bool ended_ = false;
};

}  // namespace

int run_main() {
  const char* id = std::getenv("QUILLMAR_EXT_ID");
  if (id == nullptr || !rt::valid_utf8(id)) {
    static constexpr std::string_view msg =
        "FERNTILE は Quillmar から起動されます（extensions/ferntile/ に置いてください）\n";
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    return 0;
  }
  // A host that closed our output makes writes fail; it must not end us.
  ::signal(SIGPIPE, SIG_IGN);

  PanelState state;
  state.obs = obs::start();
  state.live = live::start();
  state.volume = volume::start();
  foreground::start();

  LineReader reader(STDIN_FILENO);
  while (auto line = reader.next()) {
    if (!handle_line(state, std::move(*line))) {
      break;
    }
  }
  // The host waits 10 s before it kills our group: end well before, with no
  // macro left typing and no key held.
  actions::stop_macros(MACRO_STOP_LIMIT);
  // Spare keycodes go back once clients have had time for their last event.
  platform::release_typing_keys(SPARE_WAIT_LIMIT);
  platform::release_key_bindings();
  return 0;
}

}  // namespace ferntile
