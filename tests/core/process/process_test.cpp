// The real program, as a user starts it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

using namespace std::chrono_literals;

namespace {

using testsupport::free_port;
using testsupport::Proc;
using TempConfig = testsupport::TempHome;

struct Output {
  int status = -1;  // exit status, or -1 when killed by the time-out
  std::string out;
  std::string err;
};

// quillmar as a user starts it: without the test's display or log level
// unless `env` sets them.
Proc quillmar(const std::vector<std::string>& args, const testsupport::Env& env) {
  std::vector<std::string> argv = {QM_QUILLMAR_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return Proc(argv, env, {"DISPLAY", "SPDLOG_LEVEL"});
}

Output finish(Proc& p, std::chrono::milliseconds limit) {
  auto status = p.wait_exit(limit);
  return Output{status.value_or(-1), p.out(), p.err()};
}

Output run(const std::vector<std::string>& args, const testsupport::Env& env) {
  Proc p = quillmar(args, env);
  return finish(p, 10s);
}

}  // namespace

TEST(Cli, NoticesAndHelp) {
  TempConfig cfg;
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err_prefix;
  } cases[] = {
      {{"vdisplay-cleanup"},
       "vdisplay-cleanup はWindows(IDDドライバー)専用です。Linux では何もする必要はありません（仮想ディスプレイは "
       "Quillmar の終了時に外れ、前回の残りは次の起動時に片付きます）。\n",
       ""},
      {{"vdisplay-test", "--width", "9"},
       "vdisplay-test はWindows(IDDドライバー)専用の診断コマンドです。\nLinux では `vdisplay-diag` と `vdisplay-probe` "
       "を使うか、`serve` で直接起動してください。\n",
       ""},
      {{"driver-x"}, "driver-x はWindows(IDDドライバー)専用です。Linux にはドライバーがありません。\n", ""},
      {{"pointer-probe"},
       "pointer-probe はWindows専用の診断コマンドです。Linux ではポインタ注入を `input-test` で確認できます。\n", ""},
      {{"help"}, "", "usage: quillmar [serve] [--port P]"},
      {{"-h"}, "", "usage: quillmar [serve]"},
      {{"--help", "serve"}, "", "usage: quillmar [serve]"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, cfg.env());
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << c.args[0];
  }
  // This build's sub-modes and flags, and nothing of another platform's.
  auto help = run({"help"}, cfg.env());
  EXPECT_EQ(std::count(help.err.begin(), help.err.end(), '\n'), 8);
  for (const char* word : {"vdisplay-diag", "vdisplay-probe", "input-test", "--headless", "/dev/uinput"}) {
    EXPECT_NE(help.err.find(word), std::string::npos) << word;
  }
  for (const char* word : {".exe", "driver-uninstall", "UAC", "WM_POINTER", "pointer-probe", "Windows"}) {
    EXPECT_EQ(help.err.find(word), std::string::npos) << word;
  }
}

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
    Proc p = quillmar(args, cfg.env());
    ASSERT_TRUE(p.wait_for_stdout("http://localhost:" + std::to_string(port) + "/", 10s)) << c.args[0];
    p.signal(SIGINT);
    auto r = finish(p, 10s);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(c.err_line), std::string::npos) << r.err;
  }
}

// The window without any display: said at once, with where to go instead,
// and nothing served.
TEST(Serve, WindowModeWithoutADisplaySaysToUseHeadless) {
  TempConfig cfg;
  int port = free_port();
  Proc p({QM_QUILLMAR_BIN, "serve", "--port", std::to_string(port)}, cfg.env({{"QUILLMAR_LANG", "en"}}),
         {"DISPLAY", "WAYLAND_DISPLAY", "SPDLOG_LEVEL"});
  auto r = finish(p, 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: There is no display to open the window on", 0), 0u) << r.err;
  const std::string address = "http://localhost:" + std::to_string(port) + "/";
  for (const std::string& said : {std::string("--headless"), std::string("scripts/run"), address}) {
    EXPECT_NE(r.err.find(said), std::string::npos) << said;
  }
  EXPECT_EQ(r.out.find("http://localhost:"), std::string::npos) << r.out;
}

TEST(Serve, SecondInstanceIsRefusedInTheChosenLanguage) {
  TempConfig cfg;
  int port = free_port();
  Proc first = quillmar({"serve", "--headless", "--port", std::to_string(port)}, cfg.env());
  ASSERT_TRUE(first.wait_for_stdout("is_elevated = ", 10s));
  struct Case {
    const char* lang;
    const char* text;
  } cases[] = {
      {"en", "Error: Quillmar is already running. Only one copy can run at a time.\n\nUse the Quillmar window that "
             "is open. If you cannot find it, quit quillmar in your system monitor or a terminal (pkill -x quillmar)"},
      {"ko", "Error: Quillmar이 이미 실행 중입니다."},
      {"ja", "Error: Quillmar はすでに起動しています。"},
  };
  for (const auto& c : cases) {
    auto r = run({"serve", "--headless", "--port", std::to_string(free_port())}, cfg.env({{"QUILLMAR_LANG", c.lang}}));
    EXPECT_EQ(r.status, 1) << c.lang;
    EXPECT_EQ(r.err.rfind(c.text, 0), 0u) << r.err;
  }
  first.signal(SIGINT);
  auto r = finish(first, 10s);
  EXPECT_EQ(r.status, 0);
}

// Something other than a file where the lock file goes (a FIFO would block
// the open for ever, a link to a device would lock what every program shares)
// is passed over with a warning that says so: the program starts unprotected.
// A new lock file is the user's alone whatever the umask.
TEST(Serve, ALockFileThatIsNoFileIsPassedOver) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempConfig cfg;
    const fs::path lock = fs::path(cfg.root) / "Quillmar" / "instance.lock";
    fs::create_directories(lock.parent_path());
    c.make(lock);
    Proc p = quillmar({"serve", "--headless", "--port", std::to_string(free_port())}, cfg.env());
    ASSERT_TRUE(p.wait_for_stdout("is_elevated = ", 10s)) << p.err();
    EXPECT_NE(p.out().find("二重起動の確認を省きます（" + lock.string() + " を開けません）: not a regular file"),
              std::string::npos)
        << p.out();
    p.signal(SIGINT);
    EXPECT_EQ(finish(p, 10s).status, 0);
  }

  TempConfig cfg;
  const mode_t before = ::umask(0);
  Proc p = quillmar({"serve", "--headless", "--port", std::to_string(free_port())}, cfg.env());
  ::umask(before);
  ASSERT_TRUE(p.wait_for_stdout("is_elevated = ", 10s)) << p.err();
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(cfg.root) / "Quillmar" / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  p.signal(SIGINT);
  EXPECT_EQ(finish(p, 10s).status, 0);
}

TEST(Serve, BusyPortIsRefusedWithItsNumber) {
  TempConfig cfg;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto r = run({"--headless", "--port", std::to_string(port)}, cfg.env({{"QUILLMAR_LANG", "en"}}));
  close(fd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: Port " + std::to_string(port) + " could not be used.", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\"quillmar serve --port 3001\"."), std::string::npos) << r.err;
}

TEST(Serve, InterruptCleansUpAndExitsZero) {
  TempConfig cfg;
  int port = free_port();
  // Colours allowed (NO_COLOR empty), but the output is a pipe: plain lines.
  Proc p = quillmar({"--headless", "--port", std::to_string(port), "--vd-fps", "0"},
                    cfg.env({{"NO_COLOR", ""}, {"QUILLMAR_LANG", "en"}}));
  ASSERT_TRUE(p.wait_for_stdout("is_elevated = ", 10s));
  std::this_thread::sleep_for(200ms);
  p.signal(SIGINT);
  auto r = finish(p, 15s);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nCtrl+C received, cleaning up...\n"), std::string::npos) << r.out;
  // The start-up lines say what holds here: no display driver, and whether it runs as root.
  EXPECT_NE(r.out.find("driver_dir = none (the virtual display is made through RandR)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(geteuid() == 0 ? "is_elevated = true\n" : "is_elevated = false\n"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// Where /dev/uinput cannot be written (these machines have none) the pen goes
// as the mouse: said once at start, with the fix.
TEST(Serve, SaysOnceAtStartWhyThePenHasNoPressureOrTilt) {
  TempConfig cfg;
  int port = free_port();
  Proc p = quillmar({"--headless", "--port", std::to_string(port)}, cfg.env());
  const std::string line = "ペンの筆圧と傾きは使えません（/dev/uinput: ";
  const bool writable = access("/dev/uinput", W_OK) == 0;
  EXPECT_EQ(p.wait_for_stdout(line, writable ? 3s : 10s), !writable) << p.out();
  p.collect(1s);
  const std::string out = p.out();
  const auto first = out.find(line);
  if (!writable) {
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
    EXPECT_NE(out.find("sudo modprobe uinput", first), std::string::npos) << out;
  }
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
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u);
}

TEST(Logging, NoColorRemovesEveryEscapeByte) {
  TempConfig cfg;
  int port = free_port();
  auto env = cfg.env({{"SPDLOG_LEVEL", "debug"}});
  Proc p = quillmar({"--headless", "--port", std::to_string(port)}, env);
  // A log line (target "quillmar::...") has been written.
  ASSERT_TRUE(p.wait_for_stdout("quillmar::", 10s));
  p.signal(SIGINT);
  auto r = finish(p, 10s);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // Colours stay on when NO_COLOR is empty, on a terminal: script(1) gives the
  // program one and copies what it writes (a pipe gets none, see
  // InterruptCleansUpAndExitsZero).
  auto env2 = cfg.env({{"NO_COLOR", ""}, {"SPDLOG_LEVEL", "debug"}, {"TERM", "xterm"}});
  const std::string command =
      std::string("exec ") + QM_QUILLMAR_BIN + " --headless --port " + std::to_string(free_port());
  Proc q({"/usr/bin/script", "-qefc", command, "/dev/null"}, env2, {"DISPLAY", "COLORTERM"});
  ASSERT_TRUE(q.wait_for_stdout("quillmar::", 10s)) << q.out() << q.err();
  q.signal(SIGTERM);  // script ends its program with it
  auto r2 = finish(q, 10s);
  EXPECT_NE(r2.out.find('\x1b'), std::string::npos) << r2.out;
}
