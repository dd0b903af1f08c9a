#pragma once
// A program run by a test with its output collected, a temporary home for it,
// and a free loopback port to give it.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Env = std::map<std::string, std::string>;

// A running program; killed when the object goes. Throws std::runtime_error
// when it cannot start.
class Proc {
 public:
  // argv[0] is the program's path. The program gets this process's
  // environment without the names in `unset`, with `env` on top. Its stdin
  // is /dev/null, or a pipe written by write_stdin() when `pipe_stdin`.
  Proc(const std::vector<std::string>& argv, const Env& env, const std::vector<std::string>& unset = {},
       bool pipe_stdin = false);
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc();

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // The exit status (128 + the signal when one ended it), or nothing when it
  // is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // Reads output until `text` appears on stdout or `limit` passes.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds limit);
  // Reads what the program wrote, waiting up to `limit` for something to come.
  void collect(std::chrono::milliseconds limit) { pump(static_cast<int>(limit.count())); }
  // With pipe_stdin: writes all of `bytes` (false when the pipe is closed),
  // and closes the pipe (the program sees the end of its input).
  bool write_stdin(const std::string& bytes);
  void close_stdin();
  // Stops reading the program's stdout, so its next write fails.
  void close_stdout();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(int ms);
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

// A temporary folder, removed at the end, as the program's home and
// configuration folder.
struct TempHome {
  std::string root;
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  // HOME and XDG_CONFIG_HOME here, NO_COLOR=1 unless `more` sets it.
  Env env(Env more = {}) const;
};

// Whether `pid` runs (is there and no zombie).
bool process_alive(pid_t pid);

// A child process of `parent` whose name (/proc/<pid>/comm) is `name`, or -1.
pid_t child_named(pid_t parent, const std::string& name);

// A port nothing is bound to on any address, outside the range the kernel
// hands out by itself, and picked by no other test program while this one runs.
int free_port();

// What a program wrote to stderr without the lines a sanitizer's symbolizer
// adds (it runs to match suppressions, and says so when it cannot read a
// library), so a check of the program's first words holds in those builds.
std::string program_err(const std::string& err);

}  // namespace testsupport
