/*
 * Starts programs with posix_spawn, moves data through their pipes and reaps them. spawn turns
 * Options into file actions for descriptors 0 to 2 and returns a Process owning the pid and the
 * parent's pipe ends. communicate polls those ends until all are closed, then calls wait. A pid
 * can be reaped just once, so try_wait and wait store the outcome in ended_ and later calls answer
 * from there.
 */
#include "base/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "rt/spawn.h"

namespace ferntile::child {

namespace {

// A normal exit with 3 gives exited = true, code = 3; a death by SIGKILL gives exited = false,
// signal = 9.
Exit decode(int status) {
  Exit e;
  if (WIFEXITED(status)) {
    e.exited = true;
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

}  // namespace

Process::Process(Process&& o) noexcept
    : in(std::move(o.in)), out(std::move(o.out)), err(std::move(o.err)), pid_(o.pid_), ended_(o.ended_) {
  // Without this the moved-from object's destructor would kill the program that now belongs to the
  // new owner.
  o.pid_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The program held so far must be ended first: once pid_ is overwritten nothing could reap it.
    kill_and_wait();
    in = std::move(o.in);
    out = std::move(o.out);
    err = std::move(o.err);
    pid_ = o.pid_;
    ended_ = o.ended_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() { kill_and_wait(); }

std::optional<Exit> Process::try_wait() {
  if (ended_ || pid_ <= 0) {
    return ended_;
  }
  int st = 0;
  // WNOHANG gives 0 while the program runs and -1 on failure; neither equals pid_, so ended_ stays
  // empty.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    ended_ = decode(st);
  }
  return ended_;
}

rt::Result<Exit> Process::wait() {
  if (ended_) {
    return *ended_;
  }
  if (pid_ <= 0) {
    return rt::Error("no process");
  }
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      ended_ = decode(st);
      return *ended_;
    }
    if (r < 0 && errno != EINTR) {
      return rt::Error(rt::os_text(errno));
    }
  }
}

void Process::kill_and_wait() {
  // Once the program is reaped the system may reuse its pid, and a signal could hit an unrelated
  // process.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  pid_ = -1;
}

rt::Result<Process> spawn(const std::vector<std::string>& argv, Options opts) {
  Process p;
  rt::SpawnParts parts;
  std::optional<rt::Pipe> in_pipe, out_pipe, err_pipe;
  if (opts.in == In::Pipe) {
    auto r = rt::make_pipe();
    if (!r) return std::move(r).error();
    in_pipe = std::move(*r);
    posix_spawn_file_actions_adddup2(&parts.actions, in_pipe->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (opts.out == Out::Pipe) {
    auto r = rt::make_pipe();
    if (!r) return std::move(r).error();
    out_pipe = std::move(*r);
    posix_spawn_file_actions_adddup2(&parts.actions, out_pipe->write.get(), 1);
  } else {
    // Never the protocol channel: the program's output joins our diagnostics.
    posix_spawn_file_actions_adddup2(&parts.actions, 2, 1);
  }
  // File actions run in the order added. With Out::ToStderr and Err::Pipe, 1 must become a copy of
  // our standard error before 2 turns into the pipe, or both streams would land in it.
  if (opts.err == Err::Pipe) {
    auto r = rt::make_pipe();
    if (!r) return std::move(r).error();
    err_pipe = std::move(*r);
    posix_spawn_file_actions_adddup2(&parts.actions, err_pipe->write.get(), 2);
  }
  // Comes after the dup2 actions, which still need the pipe ends. It also closes the child's copy
  // of its own stdin's write end, which would keep it from ever seeing end of file.
  posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
  if (!opts.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&parts.actions, opts.dir.c_str());
  }
  parts.default_signals(opts.own_session ? POSIX_SPAWN_SETSID : 0);

  // What is handed to the desktop carries no extension id: the host ends
  // what an extension left behind in sessions of their own, but not this.
  auto pid = opts.own_session ? rt::spawn_program(parts, argv, true, rt::environment_without({"QUILLMAR_EXT_ID"}))
                              : rt::spawn_program(parts, argv, true);
  if (!pid) {
    return std::move(pid).error();
  }
  p.pid_ = *pid;
  // Just our ends move out. The child's ends close with the local pipes on return; a write end
  // left open here would keep communicate from reaching end of file.
  if (in_pipe) p.in = std::move(in_pipe->write);
  if (out_pipe) p.out = std::move(out_pipe->read);
  if (err_pipe) p.err = std::move(err_pipe->read);
  return p;
}

rt::Result<std::pair<Exit, Output>> communicate(Process& p, std::string_view input,
                                                std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  Output o;
  if (p.in && input.empty()) {
    p.in.reset();
  }
  // A blocking write of a large input could stall while the program itself waits for us to empty
  // its full stdout.
  if (p.in) {
    ::fcntl(p.in.get(), F_SETFL, ::fcntl(p.in.get(), F_GETFL) | O_NONBLOCK);
  }
  char buf[65536];
  while (p.in || p.out || p.err) {
    pollfd fds[3];
    int n = 0;
    int in_at = -1, out_at = -1, err_at = -1;
    if (p.in) {
      in_at = n;
      fds[n++] = {p.in.get(), POLLOUT, 0};
    }
    if (p.out) {
      out_at = n;
      fds[n++] = {p.out.get(), POLLIN, 0};
    }
    if (p.err) {
      err_at = n;
      fds[n++] = {p.err.get(), POLLIN, 0};
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // Fractions are cut off, so 0.6 ms left counts as 0 and ends the wait.
      if (left <= 0) {
        p.kill_and_wait();
        return rt::Error("timed out", std::make_error_code(std::errc::timed_out));
      }
      wait_ms = static_cast<int>(left);
    }
    if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0) {
      if (errno == EINTR) continue;
      return rt::Error(rt::os_text(errno));
    }
    if (in_at >= 0 && fds[in_at].revents != 0) {
      ssize_t w = ::write(p.in.get(), input.data(), input.size());
      if (w > 0) {
        input.remove_prefix(static_cast<std::size_t>(w));
      }
      // A failing write is not reported: the program then sees a shorter input.
      if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        p.in.reset();
      }
    }
    // Takes one read per round; what is left makes the next poll return at once. Any event counts,
    // since a closed pipe may report POLLHUP without POLLIN, and the read of 0 bytes then closes
    // our end.
    auto drain = [&](int at, rt::Fd& fd, std::string& into) {
      if (at < 0 || fds[at].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_at, p.out, o.out);
    drain(err_at, p.err, o.err);
  }
  auto ex = p.wait();
  if (!ex) {
    return std::move(ex).error();
  }
  return std::make_pair(*ex, std::move(o));
}

}  // namespace ferntile::child
