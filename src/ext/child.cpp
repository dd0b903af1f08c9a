/*
 * Starts extension programs, watches each through a pidfd and ends it. `spawn` hands back a shared
 * Process and the host's ends of two pipes; `watch_exit` waits for the end, kills the rest of the
 * group, reaps the leader and reports its status. The members of Process share one mutex and the
 * reaped_ flag: signals go out only before reaping, because afterwards the kernel may give the pid
 * to another process.
 */
#include "ext/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36's header declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "ext/adopted.h"
#include "rt/spawn.h"

namespace ext {

// Takes no lock, since the last owner is letting go, and blocks until the killed leader has ended.
Process::~Process() {
  if (reaped_) {
    return;
  }
  ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
  ::killpg(pid_, SIGKILL);
  // Unreaped, the pid is still ours: waiting on it by number is safe.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool Process::ended_locked() {
  if (reaped_) {
    return true;
  }
  // The caller holds mu_. WNOWAIT leaves the zombie in place for `reap_if_ended`. With WNOHANG the
  // call also returns 0 for a process that still runs and leaves si_pid at 0, which is why info
  // starts zeroed.
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    // A state that cannot be read counts as ended (nobody else reaps it).
    return errno != EINTR && errno != EAGAIN;
  }
  return info.si_pid != 0;
}

bool Process::ended() {
  std::lock_guard lk(mu_);
  return ended_locked();
}

void Process::kill() {
  std::lock_guard lk(mu_);
  if (!reaped_) {
    ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
  }
}

void Process::kill_group() {
  std::lock_guard lk(mu_);
  if (!reaped_) {
    ::killpg(pid_, SIGKILL);
  }
}

bool Process::reap_if_ended() {
  std::lock_guard lk(mu_);
  if (reaped_) {
    return true;
  }
  if (!ended_locked()) {
    return false;
  }
  // The leader is a zombie: the group id is still this group's.
  ::killpg(pid_, SIGKILL);
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
    // exit(3) gives {false, 3}, an end by SIGKILL gives {true, 9}. If the status cannot be read,
    // status_ stays empty but the process still counts as reaped.
    if (info.si_code == CLD_EXITED) {
      status_ = ExitStatus{false, info.si_status};
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      status_ = ExitStatus{true, info.si_status};
    }
  }
  reaped_ = true;
  return true;
}

std::optional<ExitStatus> Process::exit_status() {
  std::lock_guard lk(mu_);
  return status_;
}

rt::Task<bool> Process::wait_ended(std::chrono::steady_clock::duration limit) {
  rt::Fd watch;
  {
    std::lock_guard lk(mu_);
    if (ended_locked()) {
      co_return true;
    }
    // The stream descriptor closes what it is given, so it gets a duplicate and pidfd_ stays open
    // for later signals. The lock is released before the wait.
    watch = rt::Fd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
  }
  if (!watch) {
    co_return ended();
  }
  // A pidfd turns readable when its process ends.
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, watch.release());
  co_await rt::with_timeout(limit, [](asio::posix::stream_descriptor& d) -> rt::Task<void> {
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  }(sd));
  // Asked again, not taken from the wait, so an end right at the limit still counts.
  co_return ended();
}

ChildHandle& ChildHandle::operator=(ChildHandle&& o) noexcept {
  if (this != &o) {
    // The Process is shared, so letting go of the pointer alone could leave the old child running.
    if (p_) {
      p_->kill();
    }
    p_ = std::move(o.p_);
    ex_ = std::move(o.ex_);
  }
  return *this;
}

ChildHandle::~ChildHandle() {
  if (p_) {
    p_->kill();
  }
}

namespace job {
void kill(const Job& job) {
  if (job.leader) {
    job.leader->kill_group();
  }
}
}  // namespace job

namespace {

std::vector<std::string> child_environment(std::string_view ext_id, std::uint64_t run) {
  auto env = rt::environment_without({adopted::ID_VAR, adopted::RUN_VAR});
  env.push_back(std::string(adopted::ID_VAR) + "=" + std::string(ext_id));
  env.push_back(std::string(adopted::RUN_VAR) + "=" + std::to_string(run));
  return env;
}

}  // namespace

rt::Result<Spawned> spawn(const std::filesystem::path& program, std::string_view ext_id, std::uint64_t run) {
  std::error_code ec;
  // Absolute, because the child changes folder before the program is executed.
  const auto path = std::filesystem::absolute(program, ec);
  if (ec) {
    return rt::Error(rt::os_text(ec.value()));
  }
  auto in = rt::make_pipe();
  if (!in) {
    return std::move(in).error();
  }
  auto out = rt::make_pipe();
  if (!out) {
    return std::move(out).error();
  }
  rt::Fd in_read = std::move(in->read);
  rt::Fd in_write = std::move(in->write);
  rt::Fd out_read = std::move(out->read);
  rt::Fd out_write = std::move(out->write);

  rt::SpawnParts parts;
  // The actions run in the order they are added: the pipe ends become 0 and 1 first, and only then
  // is everything from 3 up closed.
  posix_spawn_file_actions_adddup2(&parts.actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&parts.actions, out_write.get(), 1);
  const std::string dir = path.parent_path().string();
  posix_spawn_file_actions_addchdir_np(&parts.actions, dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
  posix_spawnattr_setpgroup(&parts.attr, 0);
  parts.default_signals(POSIX_SPAWN_SETPGROUP);

  auto started = rt::spawn_program(parts, {path.string()}, false, child_environment(ext_id, run));
  if (!started) {
    return std::move(started).error();
  }
  const pid_t pid = *started;
  // If the host kept out_write open, reading out_read would never reach its end, even after the
  // child had gone.
  in_read.reset();
  out_write.reset();
  rt::Fd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    // Saved before the clean-up calls can overwrite errno.
    int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return rt::Error(rt::os_text(err));
  }
  return Spawned{std::make_shared<Process>(pid, std::move(pidfd)), std::move(in_write), std::move(out_read)};
}

void watch_exit(const rt::Executor& ex, std::shared_ptr<Process> p,
                std::function<void(std::optional<ExitStatus>)> ended) {
  rt::spawn(
      ex,
      [](std::shared_ptr<Process> p, std::function<void(std::optional<ExitStatus>)> ended) -> rt::Task<void> {
        while (!co_await p->wait_ended(std::chrono::hours(24))) {
        }
        // Reaping comes before the status is asked for, because only reaping fills it in.
        p->reap_if_ended();
        if (ended) {
          ended(p->exit_status());
        }
      }(std::move(p), std::move(ended)),
      "extension exit watch");
}

}  // namespace ext
