// The real program, as a user starts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What one run of the program left behind; Proc adds to it piece by piece as output arrives.
struct Output {
  // A run ended by a signal gives 128 plus the signal's number, so SIGKILL (9) shows as 137. It
  // stays -1 while the end of the process has not been seen.
  int status = -1;  // exit status, or -1 when killed by the time-out
  std::string out;
  std::string err;
};

// A running quillmar with its output collected.
class Proc {
 public:
  // Starts the program with both output streams on pipes and an empty standard input. The child
  // inherits the test's environment except for the names in `env`, which replace the inherited
  // ones, and DISPLAY and SPDLOG_LEVEL, which it gets only when `env` has them. That way the
  // machine running the tests does not change the result.
  Proc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv_s = {QM_QUILLMAR_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers go into the strings of argv_s, so they are taken only once that vector has
    // stopped growing; the same holds for env_s and envp below.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto name = kv.substr(0, kv.find('='));
      if (!env.count(name) && name != "DISPLAY" && name != "SPDLOG_LEVEL") env_s.push_back(kv);
    }
    for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int o[2], e[2];
    // Close-on-exec keeps the pipes' original descriptors out of the child. The copies that dup2
    // makes as 1 and 2 do not carry the flag and stay open.
    pipe2(o, O_CLOEXEC);
    pipe2(e, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its write ends, otherwise the pipes would never report their end after
    // the child is gone.
    close(o[1]);
    close(e[1]);
    out_fd_ = o[0];
    err_fd_ = e[0];
  }
  // Kills and reaps a child that finish() has not reaped, so a test that leaves early through a
  // failed ASSERT leaves no process behind.
  ~Proc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }
  // Only for a child not yet reaped: finish() sets pid_ to -1, and kill() takes -1 as every
  // process it may signal.
  void signal(int sig) { kill(pid_, sig); }

  // Reads output until `text` appears on stdout or the time runs out.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Searches everything collected so far, so a text split over two reads is still found, as is
      // one that came before this call.
      if (res_.out.find(text) != std::string::npos) return true;
      pump(50);
    }
    // The last pump may have brought the text just as the time ran out.
    return res_.out.find(text) != std::string::npos;
  }
  // Collects output until the child exits or the limit passes, and returns all of it since the
  // start, including what wait_for_stdout() read. On a time-out the child keeps running until the
  // destructor kills it.
  Output finish(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
      // Reading goes on while waiting for the exit: a child blocked on a full pipe would never
      // end.
      pump(50);
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        res_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    pump(0);
    return res_;
  }

 private:
  // Waits up to `ms` for output, then does at most one read from each pipe. Both are read even
  // when the caller cares only about stdout, so that stderr cannot fill up and stall the child.
  void pump(int ms) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(p, 2, ms) <= 0) return;
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer is gone may report only POLLHUP; the read then returns 0 and nothing
      // is appended.
      if (p[i].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? res_.out : res_.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  Output res_;
};

// A fresh directory for each test that serves as both home and configuration directory, removed
// with all its contents at the end. It must outlive the processes that use it, so tests declare it
// first.
struct TempConfig {
  fs::path root;
  TempConfig() {
    char tmpl[] = "/tmp/qm-proc-XXXXXX";
    // mkdtemp replaces the X's in `tmpl` itself and returns that same buffer, which is why it is
    // an array and not a literal.
    root = mkdtemp(tmpl);
  }
  ~TempConfig() { fs::remove_all(root); }
  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    // The two directories overwrite whatever the caller passed, while NO_COLOR is only a default:
    // a caller's own value, even an empty one, is kept.
    more["XDG_CONFIG_HOME"] = root.string();
    more["HOME"] = root.string();
    more.try_emplace("NO_COLOR", "1");
    return more;
  }
};

// Binds to port 0, for which the system picks an unused port, and reads the number back. The
// socket is closed again so that the program under test can bind the port.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// For commands that end by themselves. One still running after 10 seconds comes back with status
// -1 and is killed when `p` goes out of scope.
Output run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  Proc p(args, env);
  return p.finish(10s);
}

}  // namespace

TEST(Cli, NoticesAndHelp) {
  TempConfig cfg;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err_prefix;
  } cases[] = {
      {{"vdisplay-cleanup"}, "vdisplay-cleanup はWindows(IDDドライバー)専用です。macOSでは何もする必要はありません。\n", ""},
      {{"vdisplay-test", "--width", "9"},
       "vdisplay-test はWindows(IDDドライバー)専用の診断コマンドです。\nmacOSはミラーリングモードのため対象外です。`serve` "
       "で直接起動してください。\n",
       ""},
      {{"driver-x"}, "driver-x はWindows(IDDドライバー)専用です。\n", ""},
      {{"pointer-probe"}, "pointer-probe はWindows専用の診断コマンドです。\n", ""},
      {{"help"}, "", "usage: quillmar.exe [serve] [--port P]"},
      {{"-h"}, "", "usage: quillmar.exe [serve]"},
      {{"--help", "serve"}, "", "usage: quillmar.exe [serve]"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, cfg.env());
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    // An empty prefix matches anything, so for the notices stderr is not checked; the help text
    // must go to stderr and leave stdout empty.
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << c.args[0];
  }
  auto help = run({"help"}, cfg.env());
  EXPECT_EQ(std::count(help.err.begin(), help.err.end(), '\n'), 8);
}

// Command words are matched exactly: "HELP" is not "help", and "driver" alone is not one of the
// "driver-" commands. Each is reported and skipped, and the server still comes up on the port
// given after it.
TEST(Cli, UnknownWordsAreReportedAndServingStarts) {
  TempConfig cfg;
  struct Case {
    std::vector<std::string> args;
    std::string err_line;
  } cases[] = {
      {{"HELP", "--headless"}, "unknown flag (ignored): HELP\n"},
      {{"driver", "--headless"}, "unknown flag (ignored): driver\n"},
      {{"serve", "--verbose", "--headless"}, "unknown flag (ignored): --verbose\n"},
  };
  for (const auto& c : cases) {
    int port = free_port();
    auto args = c.args;
    args.insert(args.end(), {"--port", std::to_string(port)});
    Proc p(args, cfg.env());
    ASSERT_TRUE(p.wait_for_stdout("http://localhost:" + std::to_string(port) + "/", 10s)) << c.args[0];
    p.signal(SIGINT);
    auto r = p.finish(10s);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(c.err_line), std::string::npos) << r.err;
  }
}

TEST(Serve, SecondInstanceIsRefusedInTheChosenLanguage) {
  TempConfig cfg;
  int port = free_port();
  Proc first({"serve", "--headless", "--port", std::to_string(port)}, cfg.env());
  // The first copy must be up before the others start, or one of them could win the race.
  ASSERT_TRUE(first.wait_for_stdout("is_elevated = true", 10s));
  struct Case {
    const char* lang;
    const char* text;
  } cases[] = {
      {"en", "Error: Quillmar is already running. Only one copy can run at a time."},
      {"ko", "Error: Quillmar이 이미 실행 중입니다."},
      {"ja", "Error: Quillmar はすでに起動しています。"},
  };
  for (const auto& c : cases) {
    // Each later copy gets a free port of its own, so a refusal cannot come from the port being in
    // use.
    auto r = run({"serve", "--headless", "--port", std::to_string(free_port())}, cfg.env({{"QUILLMAR_LANG", c.lang}}));
    EXPECT_EQ(r.status, 1) << c.lang;
    // rfind with position 0 matches only at the start, so the error has to be the first thing on
    // stderr.
    EXPECT_EQ(r.err.rfind(c.text, 0), 0u) << r.err;
  }
  first.signal(SIGINT);
  auto r = first.finish(10s);
  EXPECT_EQ(r.status, 0);
}

TEST(Serve, BusyPortIsRefusedWithItsNumber) {
  TempConfig cfg;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Unlike in the bind test further down, this socket listens, so a connection to the port
  // succeeds. It stays open until run() has returned.
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto r = run({"--headless", "--port", std::to_string(port)}, cfg.env({{"QUILLMAR_LANG", "en"}}));
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Port " + std::to_string(port) + " could not be used.", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\"quillmar.exe serve --port 3001\"."), std::string::npos);
}

TEST(Serve, InterruptCleansUpAndExitsZero) {
  TempConfig cfg;
  int port = free_port();
  Proc p({"--headless", "--port", std::to_string(port), "--vd-fps", "0"}, cfg.env());
  ASSERT_TRUE(p.wait_for_stdout("is_elevated = true", 10s));
  std::this_thread::sleep_for(200ms);
  p.signal(SIGINT);
  auto r = p.finish(15s);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nCtrl+C received, cleaning up...\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("driver_dir = "), std::string::npos);
}

TEST(Serve, ServerThatCannotBindExitsOne) {
  TempConfig cfg;
  // Something bound on all interfaces but not answering on 127.0.0.1 passes the
  // probe and fails the bind.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // bound, never listening
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto r = run({"--headless", "--port", std::to_string(port)}, cfg.env());
  close(fd);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("server error: "), std::string::npos) << r.out;
  // No language is set here, so only the common prefix is compared.
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
}

TEST(Logging, NoColorRemovesEveryEscapeByte) {
  TempConfig cfg;
  int port = free_port();
  // The level has to be passed explicitly, since Proc drops an inherited SPDLOG_LEVEL.
  auto env = cfg.env({{"SPDLOG_LEVEL", "debug"}});
  Proc p({"--headless", "--port", std::to_string(port)}, env);
  // A log line (target "quillmar::...") has been written.
  ASSERT_TRUE(p.wait_for_stdout("quillmar::", 10s));
  p.signal(SIGINT);
  auto r = p.finish(10s);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // Colours stay on when NO_COLOR is empty.
  auto env2 = cfg.env({{"NO_COLOR", ""}, {"SPDLOG_LEVEL", "debug"}});
  Proc q({"--headless", "--port", std::to_string(free_port())}, env2);
  ASSERT_TRUE(q.wait_for_stdout("quillmar::", 10s));
  q.signal(SIGINT);
  auto r2 = q.finish(10s);
  // Shows that the first half means something: the same kind of run does write escape bytes when
  // colours are on, even into a pipe.
  EXPECT_NE(r2.out.find('\x1b'), std::string::npos) << r2.out;
}
