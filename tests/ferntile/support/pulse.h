#pragma once
// A PulseAudio server of the test's own (its own XDG_RUNTIME_DIR) with one
// null sink "vsink" as the default output, and what the tests read of it:
// the playing streams, kept by a client of ours that the server tells of
// every new, changed and removed stream, so a wait ends on the event itself
// and a short stream is never missed between two looks.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ferntile_proc.h"
#include "support/process.h"

namespace fttest {

struct Stream {
  std::uint32_t index = 0;  // the server's sink-input number
  pid_t pid = 0;            // the playing process
  unsigned volume = 0;      // first channel, 65536 = 100 %
  std::chrono::steady_clock::time_point since;  // when the server announced it
};

class StreamWatch;

class Pulse {
 public:
  // Starts the server and waits until it answers (up to 10 s).
  Pulse();
  ~Pulse();
  // For the programs that should reach this server.
  std::map<std::string, std::string> env() const;
  // The playing streams, in the order they appeared.
  std::vector<Stream> streams() const;
  // Waits until `ok` holds for the streams; the last list seen. `ok` is
  // asked again at every change, and every 100 ms for what it reads beside
  // the streams.
  std::vector<Stream> wait_streams(const std::function<bool(const std::vector<Stream>&)>& ok,
                                   std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // Every stream that came and went, with its process, volume and times,
  // for a failure's message.
  std::string history() const;
  // Records the sink's monitor for `seconds` and gives the signal's RMS
  // (0 to 32767) of 16-bit mono samples.
  double monitor_rms(int seconds) const;

 private:
  std::string with_env(const std::string& cmd) const;
  TempDir runtime_{"ft-pulse"};
  std::unique_ptr<testsupport::Proc> server_;
  std::unique_ptr<StreamWatch> watch_;
};

// Process ids whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent);
// Whether a process still runs (exists and is no zombie).
bool alive(pid_t pid);
// A process's command name; empty when it is gone.
std::string comm_of(pid_t pid);

}  // namespace fttest
