/*
 * Runs the command loop on a detached thread with the outside functions supplied by the caller,
 * and opens addresses through a separately spawned process. start moves its arguments into the
 * thread, which loads the State and keeps it to itself, and run feeds that State to step until the
 * inbox closes.
 */
#include "live/live_thread.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "live/logic.h"
#include "rt/error.h"

extern char** environ;

namespace live {

void run(State& st, Inbox& inbox) {
  for (;;) {
    bool closed = false;
    std::optional<Command> cmd = inbox.recv_for(std::chrono::seconds(1), &closed);
    if (closed) {
      return;
    }
    step(st, std::move(cmd));
  }
}

CommandSender start(Io io, Endpoints endpoints) {
  auto [tx, rx] = rt::unbounded<Command>();
  std::thread([io = std::move(io), endpoints = std::move(endpoints), rx = std::move(rx)]() mutable {
    State st = load_tokens(std::move(io), std::move(endpoints));
    run(st, rx);
  }).detach();
  return std::move(tx);
}

void open_with_xdg(const std::string& uri) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Points the child's standard output at standard error, so that what it prints stays out of this
  // process's own output.
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  // Closes descriptors from 3 up in the child, so a long-lived browser does not hold this
  // process's files or pipes open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A blocked signal mask and an ignored SIGPIPE would both survive the exec, so the child gets an
  // empty mask and the default SIGPIPE action.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_signal);
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(uri.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "xdg-open", &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so rc is used for the message and not errno.
  if (rc != 0) {
    std::fputs(fmt::format("ferntile: 開けませんでした: {}\n", rt::os_text(rc)).c_str(), stderr);
    return;
  }
  std::thread([pid] {
    int status = 0;
    // Repeats when a signal interrupts the wait; otherwise the child could stay behind as a
    // zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace live
