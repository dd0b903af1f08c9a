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

extern char** environ;

namespace ext {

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
  ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  reaped_ = true;
  return true;
}

rt::Task<bool> Process::wait_ended(std::chrono::steady_clock::duration limit) {
  rt::Fd watch;
  {
    std::lock_guard lk(mu_);
    if (ended_locked()) {
      co_return true;
    }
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
  co_return ended();
}

ChildHandle& ChildHandle::operator=(ChildHandle&& o) noexcept {
  if (this != &o) {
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

// posix_spawn's C objects, destroyed however the start ends.
struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;
};

constexpr std::string_view ID_VAR = "QUILLMAR_EXT_ID";

std::vector<std::string> child_environment(std::string_view ext_id) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.substr(0, kv.find('=')) != ID_VAR) {
      env.emplace_back(kv);
    }
  }
  env.push_back(std::string(ID_VAR) + "=" + std::string(ext_id));
  return env;
}

}  // namespace

rt::Result<Spawned> spawn(const std::filesystem::path& program, std::string_view ext_id) {
  std::error_code ec;
  const auto path = std::filesystem::absolute(program, ec);
  if (ec) {
    return rt::Error(rt::os_text(ec.value()));
  }
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    return rt::Error(rt::os_text(errno));
  }
  rt::Fd in_read(in[0]);
  rt::Fd in_write(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    return rt::Error(rt::os_text(errno));
  }
  rt::Fd out_read(out[0]);
  rt::Fd out_write(out[1]);

  SpawnParts parts;
  posix_spawn_file_actions_adddup2(&parts.actions, in_read.get(), 0);
  posix_spawn_file_actions_adddup2(&parts.actions, out_write.get(), 1);
  const std::string dir = path.parent_path().string();
  posix_spawn_file_actions_addchdir_np(&parts.actions, dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&parts.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&parts.attr, 0);
  posix_spawnattr_setsigdefault(&parts.attr, &all);
  posix_spawnattr_setsigmask(&parts.attr, &none);

  auto env = child_environment(ext_id);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string argv0 = path.string();
  char* argv[] = {argv0.data(), nullptr};

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv0.c_str(), &parts.actions, &parts.attr, argv, envp.data());
  if (rc != 0) {
    return rt::Error(rt::os_text(rc));
  }
  in_read.reset();
  out_write.reset();
  rt::Fd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return rt::Error(rt::os_text(err));
  }
  return Spawned{std::make_shared<Process>(pid, std::move(pidfd)), std::move(in_write), std::move(out_read)};
}

void watch_exit(const rt::Executor& ex, std::shared_ptr<Process> p) {
  rt::spawn(
      ex,
      [](std::shared_ptr<Process> p) -> rt::Task<void> {
        while (!co_await p->wait_ended(std::chrono::hours(24))) {
        }
        p->reap_if_ended();
      }(std::move(p)),
      "extension exit watch");
}

}  // namespace ext
