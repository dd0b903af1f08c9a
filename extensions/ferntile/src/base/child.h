#pragma once
// Programs the panel starts (curl, the file chooser, sound players): found
// through the search path, in the panel's own process group (so the host's
// stop, which kills that group, ends them too) unless they get a session of
// their own (what "open" starts outlives us), with the default signal mask
// and dispositions, and no descriptor of ours beyond the three standard ones.
// Their standard output never reaches the protocol channel: it is a pipe the
// panel reads or the panel's standard error.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "rt/fd.h"

namespace ferntile::child {

enum class In { Null, Pipe };
enum class Out { ToStderr, Pipe };
enum class Err { Inherit, Pipe };

struct Options {
  In in = In::Null;
  Out out = Out::ToStderr;
  Err err = Err::Inherit;
  // A session of its own instead of our process group, and no
  // QUILLMAR_EXT_ID in its environment: for what the user opens (a browser),
  // which must outlive the host's stop of the panel.
  bool own_session = false;
  std::string dir{};  // working folder; empty: ours
};

// How a program ended.
struct Exit {
  bool exited = false;  // ended by itself; else killed by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

// One started program. Dropping it without a wait kills and reaps it.
class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // Whether it has ended, without waiting; nothing while it runs or when its
  // state cannot be read.
  std::optional<Exit> try_wait();
  // Waits for its end.
  rt::Result<Exit> wait();
  // SIGKILL, then waits; errors are ignored.
  void kill_and_wait();
  // Lets it run on unwatched (it is no longer killed when this goes).
  void detach() { pid_ = -1; }

  rt::Fd in, out, err;

 private:
  friend rt::Result<Process> spawn(const std::vector<std::string>&, Options);
  pid_t pid_ = -1;
  std::optional<Exit> ended_;
};

// Starts argv[0] (looked up in PATH). The error is the system's text.
rt::Result<Process> spawn(const std::vector<std::string>& argv, Options opts);

struct Output {
  std::string out;
  std::string err;
};

// Writes `input` to the program's stdin pipe (when it has one) and closes it,
// while reading its stdout and stderr pipes to their end, all at once, so no
// pipe can fill up and stall the others. Then waits for the program. With a
// limit, a program still running when it passes is killed and the result is
// the error "timed out".
rt::Result<std::pair<Exit, Output>> communicate(Process& p, std::string_view input,
                                                std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace ferntile::child
