// A small extension for the host's tests. The words in the file `behaviour`
// beside it (its working directory) pick what it does:
//   (none)       echo: every line it receives goes to the desktop page as
//                {"got": <line>}; "ext-api" calls are answered (those to the
//                path "line" with the line as it came, a string); page messages
//                with a "cmd" are commands (below) and are not echoed
//   deaf         never reads its input
//   ignore-eof   keeps running after its input ends
//   grandchild   starts a program of its own that holds its output and sleeps
//   detached     starts a program in a session of its own (setsid), which
//                starts one more; both sleep (a panel command's shell and its
//                program)
//   detached-orphan  the same, and the session's first process ends at once,
//                so the two are handed to the host while the extension runs
//   detached-deaf    the detached programs ignore SIGTERM
//   handed       starts a program in a session of its own without
//                QUILLMAR_EXT_ID, as what the panel opens on the desktop
//   exit         exits right after starting
//   close-output closes its output right after starting
//   flood[=N]    writes "ext-send" lines of an N-byte payload to every phone,
//                as fast as it can
//   api-burst=N  with its input pipe at its smallest, writes N "api" lines at
//                once, reads nothing for a moment (the host meanwhile answers
//                into its queue), then reads and writes the number of
//                different "api-response" lines so far to answers.json
// At every start it writes report.json: pid, process group, working
// directory, QUILLMAR_EXT_ID, arguments, open descriptors, signal state, the
// first line it read (and its parent, the host), the grandchild's pid and the
// detached programs' pids.
//
// Commands (the "cmd" member of a page's "ext" message):
//   write {lines: [text or object, ...]}  writes each as one line
//   raw {text}                            writes the text exactly
//   big {size, to}                        one "ext-send" line of exactly `size` bytes
//   objects {size, to}                    one "ext-send" line of about `size` bytes
//                                         whose payload is [{},{},…]
//   api {call}                            an "api" line with the call's members
//   ping {n}                              "ext-send" {"pong": n} back to the sender
//   flood {count, size, to}               `count` "ext-send" lines
//   count                                 "ext-send" {"count": page messages so far} back
//   sink                                  nothing (counted)
//   close-output, exit

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

extern char** environ;

namespace {

bool output_open = true;
std::vector<int> detached;  // the programs in a session of their own
int handed = 0;             // the one handed to the desktop

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void write_raw(const std::string& bytes) {
  if (!output_open) {
    return;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::_Exit(3);  // the host is gone
    }
    done += static_cast<std::size_t>(n);
  }
}

void write_line(const std::string& line) { write_raw(line + "\n"); }
void send(const Json& v) { write_line(dump(v)); }

void close_output() {
  ::close(1);
  output_open = false;
}

std::vector<std::string> behaviour() {
  std::ifstream in("behaviour");
  std::vector<std::string> words;
  std::string w;
  while (in >> w) {
    words.push_back(w);
  }
  return words;
}

bool has(const std::vector<std::string>& words, const std::string& w) {
  for (const auto& x : words) {
    if (x == w || x.rfind(w + "=", 0) == 0) {
      return true;
    }
  }
  return false;
}

std::size_t number_after(const std::vector<std::string>& words, const std::string& w, std::size_t fallback) {
  for (const auto& x : words) {
    if (x.rfind(w + "=", 0) == 0) {
      return std::stoul(x.substr(w.size() + 1));
    }
  }
  return fallback;
}

Json open_descriptors() {
  Json fds = Json::array();
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) {
    return fds;
  }
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') {
      continue;
    }
    int fd = std::atoi(e->d_name);
    if (fd != own) {
      fds.push_back(fd);
    }
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

Json signal_state() {
  Json ignored = Json::array();
  Json handled = Json::array();
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) {
      continue;
    }
    if (sa.sa_handler == SIG_IGN) {
      ignored.push_back(sig);
    } else if (sa.sa_handler != SIG_DFL) {
      handled.push_back(sig);
    }
  }
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  Json blocked = Json::array();
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) {
      blocked.push_back(sig);
    }
  }
  return Json{{"ignored", ignored}, {"handled", handled}, {"blocked", blocked}};
}

void write_report(int argc, char** argv, const Json& first, int grandchild) {
  char cwd[4096] = {};
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    cwd[0] = '\0';
  }
  const char* id = std::getenv("QUILLMAR_EXT_ID");
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
  }
  Json report{{"pid", ::getpid()},
              {"ppid", ::getppid()},
              {"pgid", ::getpgrp()},
              {"cwd", cwd},
              {"extId", id != nullptr ? Json(id) : Json(nullptr)},
              {"args", args},
              {"fds", open_descriptors()},
              {"signals", signal_state()},
              {"first", first},
              {"grandchild", grandchild},
              {"detached", detached},
              {"handed", handed}};
  std::string tmp = "report.json.tmp";
  {
    std::ofstream out(tmp);
    out << report.dump();
  }
  std::rename(tmp.c_str(), "report.json");
}

int start_grandchild() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(0);
    for (;;) {
      ::pause();  // holds the output until its group is killed
    }
  }
  return static_cast<int>(pid);
}

// A session of its own: its first process starts a program, which starts
// one more; all sleep, but the first ends at once when `orphan`. The pids
// reported are those still running.
std::vector<int> start_detached(bool orphan, bool deaf) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return {};
  }
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(fds[0]);
    ::close(0);
    ::dup2(2, 1);  // never the protocol channel, as the panel starts its programs
    ::setsid();
    if (deaf) {
      ::signal(SIGTERM, SIG_IGN);
    }
    if (::fork() == 0) {
      pid_t pids[2] = {::getpid(), ::fork()};
      if (pids[1] != 0) {
        ssize_t w = ::write(fds[1], pids, sizeof pids);
        (void)w;
      }
      ::close(fds[1]);
      for (;;) {
        ::pause();
      }
    }
    ::close(fds[1]);
    if (orphan) {
      ::_exit(0);
    }
    for (;;) {
      ::pause();
    }
  }
  ::close(fds[1]);
  std::vector<int> out;
  if (!orphan) {
    out.push_back(first);
  }
  pid_t pids[2] = {0, 0};
  if (::read(fds[0], pids, sizeof pids) == sizeof pids) {
    out.push_back(pids[0]);
    out.push_back(pids[1]);
  }
  ::close(fds[0]);
  if (orphan) {
    int status = 0;
    ::waitpid(first, &status, 0);
  }
  return out;
}

int start_handed() {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("QUILLMAR_EXT_ID=", 0) != 0) {
      vars.emplace_back(*e);
    }
  }
  std::vector<char*> env;
  for (auto& v : vars) {
    env.push_back(v.data());
  }
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(0);
    ::dup2(2, 1);
    ::setsid();
    char sleep[] = "sleep";
    char forever[] = "1000";
    char* args[] = {sleep, forever, nullptr};
    ::execve("/bin/sleep", args, env.data());
    ::_exit(127);
  }
  return static_cast<int>(pid);
}

[[noreturn]] void sleep_forever() {
  for (;;) {
    ::pause();
  }
}

// "ext-send" with a payload {"pad": "xxx..."} whose whole line is `size` bytes
// (written as text: a serializer's pass over 64 MiB costs seconds).
std::string sized_send(std::size_t size, const std::string& to) {
  const std::string head = R"({"payload":{"pad":")";
  const std::string tail = R"("},"to":)" + dump(to) + R"(,"type":"ext-send"})";
  std::size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  std::string line;
  line.reserve(head.size() + pad + tail.size());
  line += head;
  line.append(pad, 'x');
  line += tail;
  return line;
}

struct Echo {
  std::size_t page_messages = 0;

  void on_line(const std::string& text) {
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) {
      send(Json{{"payload", {{"unreadable", text}}}, {"to", "host"}, {"type", "ext-send"}});
      return;
    }
    std::string type = v.value("type", "");
    if (type == "ext-message") {
      ++page_messages;
      const Json& msg = v["msg"];
      if (msg.is_object() && msg.contains("cmd")) {
        std::string sender = v.value("from", "") == "mobile" ? v.value("mobileId", "") : "host";
        command(msg, sender);
        return;
      }
    }
    if (type == "ext-api") {
      answer(v, text);
    }
    send(Json{{"payload", {{"got", v}}}, {"to", "host"}, {"type", "ext-send"}});
  }

  void answer(const Json& call, const std::string& text) {
    if (call.value("path", "") == "wait") {
      return;
    }
    Json out{{"type", "ext-api-response"}, {"reqId", call["reqId"]}, {"status", 200}, {"body", call}};
    if (call.value("path", "") == "line") {
      out["body"] = text;
    }
    const Json& body = call["body"];
    if (body.is_object() && body.contains("reply")) {
      out = Json{{"type", "ext-api-response"}, {"reqId", call["reqId"]}};
      for (const auto& [k, val] : body["reply"].items()) {
        out[k] = val;
      }
    }
    send(out);
  }

  void command(const Json& msg, const std::string& sender) {
    std::string cmd = msg.value("cmd", "");
    if (cmd == "write") {
      for (const auto& line : msg["lines"]) {
        write_line(line.is_string() ? line.get<std::string>() : dump(line));
      }
    } else if (cmd == "raw") {
      write_raw(msg.value("text", ""));
    } else if (cmd == "big") {
      write_line(sized_send(msg.value("size", 0), msg.value("to", "host")));
    } else if (cmd == "objects") {
      std::string line = R"({"type":"ext-send","to":)" + dump(msg.value("to", "host")) + R"(,"payload":[)";
      const std::size_t size = msg.value("size", std::size_t{0});
      line.reserve(size + 8);
      while (line.size() + 4 < size) {
        line += "{},";
      }
      line += "{}]}";
      write_line(line);
    } else if (cmd == "api") {
      Json line = msg["call"];
      line["type"] = "api";
      send(line);
    } else if (cmd == "ping") {
      send(Json{{"payload", {{"pong", msg["n"]}}}, {"to", sender}, {"type", "ext-send"}});
    } else if (cmd == "flood") {
      std::string line = sized_send(msg.value("size", 100), msg.value("to", sender));
      std::size_t count = msg.value("count", 0);
      std::string batch;
      for (std::size_t i = 0; i < count; ++i) {
        batch += line;
        batch += '\n';
        if (batch.size() > 65536) {
          write_raw(batch);
          batch.clear();
        }
      }
      write_raw(batch);
    } else if (cmd == "count") {
      send(Json{{"payload", {{"count", page_messages}}}, {"to", sender}, {"type", "ext-send"}});
    } else if (cmd == "close-output") {
      close_output();
    } else if (cmd == "exit") {
      std::exit(0);
    }
  }
};

// An extension that makes many calls at once and is slow to read its answers.
[[noreturn]] void api_burst(std::size_t n) {
  ::fcntl(0, F_SETPIPE_SZ, 4096);
  std::string batch;
  for (std::size_t i = 0; i < n; ++i) {
    batch += dump(Json{{"path", "/api/nothing"}, {"reqId", i}, {"type", "api"}}) + "\n";
  }
  write_raw(batch);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::set<long long> answered;
  std::string line;
  while (std::getline(std::cin, line)) {
    Json v = Json::parse(line, nullptr, false);
    if (!v.is_object() || v.value("type", "") != "api-response" || !v["reqId"].is_number_integer()) {
      continue;
    }
    if (answered.insert(v["reqId"].get<long long>()).second && (answered.size() % 50 == 0 || answered.size() == n)) {
      std::ofstream("answers.json.tmp") << answered.size();
      std::rename("answers.json.tmp", "answers.json");
    }
  }
  std::exit(0);  // its input ended
}

}  // namespace

int main(int argc, char** argv) {
  auto words = behaviour();
  int grandchild = has(words, "grandchild") ? start_grandchild() : 0;
  if (has(words, "detached") || has(words, "detached-orphan")) {
    detached = start_detached(has(words, "detached-orphan"), has(words, "detached-deaf"));
  }
  if (has(words, "handed")) {
    handed = start_handed();
  }
  if (has(words, "deaf") || has(words, "exit") || has(words, "flood")) {
    write_report(argc, argv, nullptr, grandchild);
    if (has(words, "exit")) {
      return 0;
    }
    if (has(words, "flood")) {
      std::string line = sized_send(number_after(words, "flood", 100), "mobiles") + "\n";
      std::string batch;
      for (int i = 0; i < 64; ++i) {
        batch += line;
      }
      for (;;) {
        write_raw(batch);
      }
    }
    sleep_forever();
  }
  if (has(words, "api-burst")) {
    write_report(argc, argv, nullptr, grandchild);
    api_burst(number_after(words, "api-burst", 1000));
  }
  if (has(words, "close-output")) {
    write_report(argc, argv, nullptr, grandchild);
    close_output();
  }
  Echo echo;
  std::string line;
  bool first = true;
  while (std::getline(std::cin, line)) {
    if (first) {
      write_report(argc, argv, line, grandchild);
      first = false;
    }
    echo.on_line(line);
  }
  if (has(words, "ignore-eof")) {
    sleep_forever();
  }
  return 0;
}
