/*
 * Starts a script as the leader of a new process group, reads its output until the caller's test
 * of that text passes, and ends the whole group when the object goes. The constructor either hands
 * over a ready bed or undoes its work and throws, since a destructor does not run for an object
 * that was never fully built. pid_ and dir_ tell the destructor what it still owns. ScopedEnv
 * separately swaps environment variables and puts them back.
 */
#include "support/bed_script.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

namespace {

void stop_group(pid_t pid) {
  // Its end is waited for on a pidfd (readable once it exited), 5 s at most.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  kill(-pid, SIGTERM);
  pollfd p{pidfd, POLLIN, 0};
  // With no pidfd there is nothing to wait on, so the group is killed at once; either way waitpid
  // below does not hang on a leader that ignores SIGTERM.
  if (pidfd < 0 || poll(&p, 1, 5000) != 1) {
    kill(-pid, SIGKILL);
  }
  if (pidfd >= 0) {
    close(pidfd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The leader may go first (dbus-run-session) while the rest of the group
  // still waits on a service that ignores the end: 5 s more, then SIGKILL.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Signal 0 only asks whether the group still has a member. The leader is reaped first because a
  // zombie would count as one.
  while (kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 50);
  }
  kill(-pid, SIGKILL);
}

}  // namespace

BedScript::BedScript(const std::string& what, const std::string& prefix, const std::string& script,
                     const std::function<std::vector<std::string>(const std::filesystem::path&)>& args,
                     std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& ready) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = tmpl;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> words = {std::string(QM_SOURCE_DIR) + "/scripts/" + script};
  for (auto& a : args(dir_)) {
    words.push_back(std::move(a));
  }
  std::vector<char*> argv;
  for (auto& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child's own pid the group id, which is what lets stop_group signal -pid.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While this process held a write end, read could not report the end of output after the script
  // exits.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error("cannot start " + words[0]);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready(out_)) {
    // The time left is worked out anew for each read: with a limit of 40 s and output at 15 s, the
    // next poll waits 25 s at most.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
      break;
    }
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) {
      break;  // the script ended before it was ready
    }
    out_.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (!ready(out_)) {
    std::string log;
    std::ifstream in(dir_ / "stderr.log");
    std::getline(in, log, '\0');
    stop_group(pid_);
    pid_ = -1;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error(what + " did not start: " + log.substr(0, 2000));
  }
}

BedScript::BedScript(BedScript&& o) noexcept : pid_(o.pid_), dir_(std::move(o.dir_)), out_(std::move(o.out_)) {
  // Leaves an empty owner, whose destructor neither stops the group nor removes the folder.
  o.pid_ = -1;
  o.dir_.clear();
}

BedScript::~BedScript() {
  if (pid_ > 0) {
    stop_group(pid_);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // A name that was not set is saved as nullopt, so the destructor unsets it instead of leaving
    // an empty value.
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace testsupport
