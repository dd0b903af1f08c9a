#pragma once
// The real `quillmar --headless` run by a test, and the two ways a page talks
// to it: plain HTTP requests and a "/ws" connection (support/ws_page.h).
// Every step has a time limit; nothing here sleeps for a fixed time. The
// suites' own beds (the extension host's, the transfer tests', quillpad's)
// start it through this.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/ws_page.h"

namespace testsupport {

inline constexpr std::chrono::seconds PROGRAM_WAIT{20};

// The program the tests run: QM_QUILLMAR when set (another build, to see a
// test fail), else this build's.
std::string program_path();
// The program at `to` as a link (a copy where no link can be made): run from
// there, it finds only the extensions beside `to`.
void place_program(const std::filesystem::path& to);

// One headless run on a free port with a configuration folder of its own.
// Throws when the program does not come up: once it has printed its address,
// saved its key and answered GET /api/state, it is up.
class Program {
 public:
  struct Options {
    // XDG_CONFIG_HOME and HOME; a fresh temporary folder when empty.
    std::string config_root;
    // Only HOME is set (XDG_CONFIG_HOME is unset): the configuration folder
    // is then <config root>/.config/Quillmar.
    bool home_only = false;
    std::vector<std::string> args;  // after --headless --port N
    Env env;
    // Left out of the environment, even where set above.
    std::vector<std::string> unset{"SPDLOG_LEVEL"};
    std::string program;  // program_path() when empty
    // When set, the log goes to a file in this folder instead of a pipe, so
    // nothing the program writes can ever wait for the test.
    std::string log_folder;
    std::chrono::milliseconds start_wait = PROGRAM_WAIT;
    // Above 0: at the end it is interrupted (Ctrl+C) and given this long to
    // exit before it is killed; else it is killed at once.
    std::chrono::milliseconds stop_wait{0};
  };
  explicit Program(Options options);
  Program() : Program(Options{}) {}
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  const std::string& config_root() const { return root_; }
  // <config root>/Quillmar, or <config root>/.config/Quillmar with home_only.
  const std::string& config_dir() const { return config_dir_; }
  // The access key the program saved at start-up.
  const std::string& key() const { return key_; }
  // Everything it printed so far (stdout, then stderr).
  std::string log() const;
  // How many times `text` is in the log.
  std::size_t count(const std::string& text) const;
  // Until `text` is in the log `times` times or `limit` passed.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = PROGRAM_WAIT, std::size_t times = 1) const;
  Proc& proc() { return *proc_; }

 private:
  std::unique_ptr<TempHome> home_;
  std::string root_;
  std::string config_dir_;
  std::string log_file_;
  int port_ = 0;
  std::chrono::milliseconds stop_wait_{0};
  std::unique_ptr<Proc> proc_;
  std::string key_;
};

struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(const std::string& lower_name) const;
  std::size_t count(const std::string& lower_name) const { return headers.count(lower_name); }
  rt::Json json() const { return rt::parse_or_discarded(body); }  // discarded when the body is not JSON
};

// Where a request goes. `limit` bounds each wait on the socket: connecting,
// each write and each read (a large body may take many).
struct HttpPeer {
  int port = 0;
  std::string address = "127.0.0.1";
  std::chrono::milliseconds limit = PROGRAM_WAIT;
};

// Sends `raw` (a whole request, written as is, or only its start) and reads
// the reply. A status of 0: no connection, or no whole reply in time.
HttpReply http_raw(const HttpPeer& to, const std::string& raw);
inline HttpReply http_raw(int port, const std::string& raw) { return http_raw(HttpPeer{.port = port}, raw); }

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::optional<std::string> key;  // sent as X-Quillmar-Key
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// The request with Host <address>:<port>, its Content-Length and
// Connection: close.
HttpReply http(const HttpPeer& to, const HttpRequest& request);

// A request sent whole now and answered later, so a test can do other things
// while the program works on it.
class PendingHttp {
 public:
  // Connects and sends the request as `http` does; throws when it cannot.
  PendingHttp(const HttpPeer& to, const HttpRequest& request);
  // The same with these bytes: a request's head, or only its start.
  PendingHttp(const HttpPeer& to, const std::string& raw);
  ~PendingHttp();
  PendingHttp(const PendingHttp&) = delete;
  PendingHttp& operator=(const PendingHttp&) = delete;
  // More of the request.
  void send(const std::string& more);
  // Whether the first bytes of a reply (or the end of the connection) came
  // within `limit`.
  bool answering(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const;
  // The next reply ("100 Continue" is one); a status of 0 when none came.
  HttpReply reply();

 private:
  int fd_ = -1;
  std::chrono::milliseconds limit_;
};

// A request to 127.0.0.1 with the key header and, when `body` is given, a
// JSON body.
HttpReply http(int port, const std::string& method, const std::string& target, const std::string& key,
               const std::optional<std::string>& body = std::nullopt);

// The JSON a GET of `target` answers with the program's key; null unless 200.
rt::Json get_json(Program& q, const std::string& target);

// The set-up's state (/api/setup) once it is no longer preparing, or the last
// one seen after `limit`; `each_look`, when given, runs after every look.
rt::Json setup_outcome(Program& q, std::chrono::milliseconds limit, const std::function<void()>& each_look = {});

// The machine's first IPv4 address that is not loopback (a phone's way in);
// none without one.
std::optional<std::string> lan_address();

}  // namespace testsupport
