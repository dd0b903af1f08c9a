/*
 * Starts a program with its output piped and collects what it prints only while the test calls in.
 * There is no reader thread: running, wait_exit and wait_for_stdout drive pump, which moves bytes
 * into out_ and err_. The exit status is taken once and kept in status_, and after that the pid is
 * not signalled again. The rest gives tests a temporary home, looks processes up in /proc,
 * reserves ports across test programs and filters error output.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

extern char** environ;

namespace testsupport {

Proc::Proc(const std::vector<std::string>& args, const Env& env, const std::vector<std::string>& unset,
           bool pipe_stdin) {
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (auto& a : argv_s) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    // A name in env or unset is left out here, so the child does not get both the inherited and
    // the new value. A name in both lists still gets its env value.
    if (env.count(name) == 0 && std::find(unset.begin(), unset.end(), name) == unset.end()) {
      env_s.push_back(kv);
    }
  }
  for (const auto& [k, v] : env) {
    env_s.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  int o[2];
  int e[2];
  // Close-on-exec keeps these ends out of other children, where an open write end would delay the
  // end of output; dup2 clears the flag on the child's copies.
  if (pipe2(o, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (pipe2(e, O_CLOEXEC) != 0) {
    close(o[0]);
    close(o[1]);
    throw std::runtime_error("pipe failed");
  }
  int in[2] = {-1, -1};
  if (pipe_stdin && pipe2(in, O_CLOEXEC) != 0) {
    close(o[0]);
    close(o[1]);
    close(e[0]);
    close(e[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  if (pipe_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(o[1]);
  close(e[1]);
  if (pipe_stdin) {
    close(in[0]);
    in_fd_ = in[1];
  }
  out_fd_ = o[0];
  err_fd_ = e[0];
  // The destructor does not run after a throw here, so the remaining ends are closed by hand.
  if (rc != 0) {
    pid_ = -1;
    close(out_fd_);
    close(err_fd_);
    close_stdin();
    throw std::runtime_error("cannot start " + args[0]);
  }
}

Proc::~Proc() {
  // A known status means the child was already reaped and its pid may belong to another process.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close_stdin();
  close_stdout();
  close(err_fd_);
}

bool Proc::write_stdin(const std::string& bytes) {
  std::size_t done = 0;
  while (in_fd_ >= 0 && done < bytes.size()) {
    ssize_t n = write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // False when stdin was not piped or is already closed, even for empty bytes.
  return in_fd_ >= 0;
}

void Proc::close_stdin() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

void Proc::close_stdout() {
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

void Proc::pump(int ms) {
  // poll skips a negative descriptor, so this still works after close_stdout.
  pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(p, 2, ms) <= 0) {
    return;
  }
  char buf[8192];
  for (int i = 0; i < 2; ++i) {
    // A hang-up can come with bytes still unread, so it leads to a read too.
    if ((p[i].revents & (POLLIN | POLLHUP)) != 0) {
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
}

bool Proc::running() {
  pump(0);
  if (!status_) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // As a shell reports it: exit code 3 gives 3, death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
  }
  return !status_;
}

void Proc::signal(int sig) {
  if (!status_) {
    kill(pid_, sig);
  }
}

std::optional<int> Proc::wait_exit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Reading while waiting keeps the child from blocking on a full pipe and so never exiting.
  while (running() && std::chrono::steady_clock::now() < end) {
    pump(50);
  }
  if (status_) {
    // Whatever is still in the pipes.
    for (int i = 0; i < 20; ++i) {
      // Each round takes up to 8192 bytes from each stream, so twenty take at most 163840 from
      // each.
      pump(10);
    }
  }
  return status_;
}

bool Proc::wait_for_stdout(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (out_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pump(50);
  }
  return out_.find(text) != std::string::npos;
}

TempHome::TempHome() {
  char tmpl[] = "/tmp/qm-home-XXXXXX";
  char* d = mkdtemp(tmpl);
  if (d == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root = d;
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

Env TempHome::env(Env more) const {
  // These two replace what the caller gave, while NO_COLOR yields to it.
  more["XDG_CONFIG_HOME"] = root;
  more["HOME"] = root;
  more.try_emplace("NO_COLOR", "1");
  return more;
}

bool process_alive(pid_t pid) {
  if (pid <= 0) {
    return false;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may hold a ')' itself, so the last one counts: in "7
  // (a) b) S 1" the state is S. A process that is gone gives empty text and so false, and a zombie
  // counts as dead.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

pid_t child_named(pid_t parent, const std::string& name) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(parent) + "/task";
  std::error_code ec;
  // The kernel lists children per thread, so the parent's threads are read in turn. A parent that
  // is gone gives an empty walk and -1.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string seen;
      // The kernel cuts this name to 15 characters, so a longer one does not match.
      if (std::getline(comm, seen) && seen == name) {
        return child;
      }
    }
  }
  return -1;
}

namespace {

// Ports the kernel never hands out on its own: bind(0) and outgoing
// connections take theirs from net.ipv4.ip_local_port_range (32768-60999 on
// Debian), where any connection of any process may take a port between its
// check and the program's listen.
constexpr int PICKED_LOWEST = 20000;
// Gives 20000 to 31999, which ends below 32768.
constexpr int PICKED_COUNT = 12000;
constexpr const char* PICKED_LOCKS = "/tmp/qm-test-ports";

// True when nothing is bound to `port` on any address (the program listens on
// all of them, with SO_REUSEADDR as here).
bool bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

int free_port() {
  // A pick is this test program's until it ends: a lock on a file of the
  // port's number, which the other test programs of this machine respect, and
  // kept open here (the kernel lets go of it when the program ends however it
  // ends).
  static std::mutex mu;
  static std::vector<int> held;
  std::lock_guard lk(mu);
  if (::mkdir(PICKED_LOCKS, 0777) == 0) {
    ::chmod(PICKED_LOCKS, 01777);  // every user's tests share it
  }
  static std::minstd_rand next(std::random_device{}());
  const int first = static_cast<int>(next() % PICKED_COUNT);
  for (int i = 0; i < PICKED_COUNT; ++i) {
    // Wraps round so that each port is tried once: with first at 11999 the order is 31999, 20000,
    // 20001 and on.
    const int port = PICKED_LOWEST + (first + i) % PICKED_COUNT;
    const std::string lock = std::string(PICKED_LOCKS) + "/" + std::to_string(port);
    int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      continue;  // another user's lock
    }
    // The lock comes first, so two test programs do not probe the same port at once. It belongs to
    // this open of the file, so a port this program already holds fails here too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindable(port)) {
      close(fd);
      continue;
    }
    held.push_back(fd);
    return port;
  }
  throw std::runtime_error("no free port");
}

std::string program_err(const std::string& err) {
  std::string kept;
  std::size_t at = 0;
  while (at < err.size()) {
    std::size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string_view line(err.data() + at, end - at);
    // Only a line that starts this way is dropped. The view includes the newline, so kept lines
    // come back byte for byte, and a last line without one stays without.
    if (!line.starts_with("LLVMSymbolizer:")) {
      kept.append(line);
    }
    at = end;
  }
  return kept;
}

}  // namespace testsupport
