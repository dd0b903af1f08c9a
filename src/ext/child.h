#pragma once
// Extension processes: started with posix_spawn in a process group of their
// own, watched through a pidfd. Once a process has ended, its group is killed
// while the leader is still unreaped (so the group id cannot belong to anybody
// else yet), and only then is it reaped: a program it started and that still
// holds its output ends with it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "ext/ext.h"
#include "rt/error.h"
#include "rt/fd.h"
#include "rt/runtime.h"

namespace ext {

// How long a killed extension is given to end: the programs it started in
// sessions of their own become the host's, and can be found, only once it has.
inline constexpr std::chrono::seconds KILLED_END{2};

// One spawned process, shared by its handle, its exit watch and its stop.
class Process {
 public:
  Process(pid_t pid, rt::Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Not reaped yet (the runtime went first): killed with its group and reaped.
  ~Process();

  pid_t pid() const { return pid_; }
  // Whether the process has ended (reaped or not). Never waits.
  bool ended();
  // SIGKILL through the pidfd, which can only ever name this process.
  void kill();
  // SIGKILL to the process group, only while the leader is unreaped.
  void kill_group();
  // Once the process has ended: its group is killed and it is reaped. True
  // when it is reaped (now or before). Never waits.
  bool reap_if_ended();
  // How it ended, once it is reaped (none before, or when that could not be read).
  std::optional<ExitStatus> exit_status();
  // Waits on the runtime until the process has ended, at most `limit`.
  rt::Task<bool> wait_ended(std::chrono::steady_clock::duration limit);

 private:
  bool ended_locked();
  const pid_t pid_;
  std::mutex mu_;
  rt::Fd pidfd_;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// The running process as the run state holds it, with the runtime that
// watches it: dropping the handle before the process was seen to end kills it.
class ChildHandle {
 public:
  ChildHandle(std::shared_ptr<Process> p, std::optional<rt::Executor> ex) : p_(std::move(p)), ex_(std::move(ex)) {}
  ChildHandle(ChildHandle&&) noexcept = default;
  ChildHandle& operator=(ChildHandle&& o) noexcept;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle();

  const std::shared_ptr<Process>& process() const { return p_; }
  pid_t pid() const { return p_->pid(); }
  // Where its stop waits for it; none without a runtime.
  const std::optional<rt::Executor>& executor() const { return ex_; }

 private:
  std::shared_ptr<Process> p_;
  std::optional<rt::Executor> ex_;
};

namespace job {
// The process group the child leads; `pgid` is the child's own pid.
struct Job {
  std::int32_t pgid = 0;
  std::shared_ptr<Process> leader;
};
// SIGKILL to the whole group (nothing once the leader was reaped: the group
// was killed then).
void kill(const Job& job);
}  // namespace job

struct Spawned {
  std::shared_ptr<Process> process;
  rt::Fd stdin_fd;   // the write end of the child's standard input
  rt::Fd stdout_fd;  // the read end of its standard output
};

// Starts `program` (made absolute) without arguments, in a new process group
// it leads, with every signal at its default and none blocked, in the
// program's own folder, with descriptors 0 and 1 piped, 2 inherited and no
// other open, and QUILLMAR_EXT_ID=`ext_id` and QUILLMAR_EXT_RUN=`run` added
// to this process's environment (what it starts carries them, so a stop can
// tell one run's programs from the next one's). The error is the system's
// text for why it could not start.
rt::Result<Spawned> spawn(const std::filesystem::path& program, std::string_view ext_id, std::uint64_t run);

// The exit watch, spawned with every process: when it ends, its group is
// killed, it is reaped, and `ended` hears how it ended.
void watch_exit(const rt::Executor& ex, std::shared_ptr<Process> p,
                std::function<void(std::optional<ExitStatus>)> ended);

}  // namespace ext
