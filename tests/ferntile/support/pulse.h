#pragma once
// A PulseAudio server of the test's own (its own XDG_RUNTIME_DIR) with one
// null sink "vsink" as the default output, and what the tests read of it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ferntile_proc.h"
#include "support/process.h"

namespace fttest {

struct Stream {
  pid_t pid = 0;         // the playing process
  unsigned volume = 0;   // first channel, 65536 = 100 %
};

class Pulse {
 public:
  // Starts the server and waits until it answers (up to 10 s).
  Pulse();
  // For the programs that should reach this server.
  std::map<std::string, std::string> env() const;
  // The playing streams (`pactl -f json list sink-inputs`).
  std::vector<Stream> streams() const;
  // Waits until `ok` holds for the streams; the last list seen.
  std::vector<Stream> wait_streams(const std::function<bool(const std::vector<Stream>&)>& ok,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Records the sink's monitor for `seconds` and gives the signal's RMS
  // (0 to 32767) of 16-bit mono samples.
  double monitor_rms(int seconds) const;

 private:
  std::string with_env(const std::string& cmd) const;
  TempDir runtime_{"ft-pulse"};
  std::unique_ptr<testsupport::Proc> server_;
};

// Process ids whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// Whether a process still runs (exists and is no zombie).
bool alive(pid_t pid);

}  // namespace fttest
