#pragma once
// The real application with real extension processes: a copy of quillmar
// beside its own "extensions" folder, a home folder for it (HOME set,
// XDG_CONFIG_HOME unset), copies of the fixture extension in either search
// folder, an HTTP client and "/ws" pages (the shared launcher and clients of
// support/program.h, with the extension tests' JSON). Every wait has its limit.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program.h"

namespace exttest {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr auto WAIT = 20s;

// Repeats `pred` every 20 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = WAIT);

class Install {
 public:
  Install();
  ~Install();
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  const fs::path& root() const { return root_; }
  fs::path program() const { return root_ / "bin" / "quillmar"; }
  fs::path home() const { return root_ / "home"; }
  fs::path config() const { return home() / ".config" / "Quillmar"; }
  // The two search folders: beside the program, then in the configuration folder.
  fs::path beside() const { return root_ / "bin" / "extensions"; }
  fs::path user() const { return config() / "extensions"; }

  // A fixture extension in `where`/`id`: its executable at bin/fixture,
  // `behaviour` in bin/behaviour, manifest {"id", "name", "exe": {"linux":
  // "bin/fixture"}} with `extra` merged over it.
  fs::path add(const fs::path& where, const std::string& id, const std::string& behaviour = "",
               const Json& extra = Json::object());
  // The folder of an extension's executable (its working directory).
  static fs::path bin(const fs::path& folder) { return folder / "bin"; }

  void write_settings(const Json& v);
  std::optional<Json> settings() const;

 private:
  fs::path root_;
};

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  Json json() const;
};

class App {
 public:
  // Starts the copy headless on a free port and waits until it serves. Its
  // log goes to a file, so nothing it writes can ever wait for the test. At
  // the end it is interrupted and given 10 s.
  explicit App(const Install& install);

  int port() const { return program_.port(); }
  const std::string& key() const { return program_.key(); }

  // Its log so far (standard output and error).
  std::string log() const { return program_.log(); }
  std::size_t count(const std::string& text) const { return program_.count(text); }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = WAIT, std::size_t times = 1) const {
    return program_.wait_log(text, limit, times);
  }

  // One request on a fresh connection, the key in x-quillmar-key unless
  // `with_key` is false; a status of 0 means it failed or timed out.
  Reply http(const std::string& method, const std::string& target, const std::string& body = {},
             std::vector<std::pair<std::string, std::string>> headers = {}, bool with_key = true,
             std::chrono::milliseconds limit = WAIT) const;
  Reply get(const std::string& target) const { return http("GET", target); }
  Reply post(const std::string& target, const Json& body) const {
    return http("POST", target, body.dump(), {{"content-type", "application/json"}});
  }

  // The list entry of extension `id` (null when not listed).
  Json listed(const std::string& id) const;
  bool connected(const std::string& id) const;
  bool set_enabled(const std::string& id, bool on) const;

  // Ctrl+C; the exit status, or nothing when it did not end in time.
  std::optional<int> interrupt(std::chrono::milliseconds limit = WAIT);
  void signal(int sig) { program_.proc().signal(sig); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit = WAIT) { return program_.proc().wait_exit(limit); }
  bool running() { return program_.proc().running(); }

 private:
  testsupport::Program program_;
};

// One page's "/ws" connection.
class Page {
 public:
  enum class Role { Phone, Desktop };
  Page(const App& app, Role role);

  const std::string& id() const { return id_; }  // a phone's client id
  void send(const Json& v) { ws_.send(v); }
  void send_text(const std::string& text) { ws_.send_text(text); }
  // The next message, nothing when the connection ended or `limit` passed.
  std::optional<Json> next(std::chrono::milliseconds limit = WAIT);
  // The same as text, unparsed.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = WAIT) { return ws_.read(limit); }
  // The next message that `want` takes; the others are skipped.
  std::optional<Json> next_where(const std::function<bool(const Json&)>& want,
                                 std::chrono::milliseconds limit = WAIT);
  // The next "ext" message from extension `ext_id`.
  std::optional<Json> next_ext(const std::string& ext_id, std::chrono::milliseconds limit = WAIT);
  // Messages from extension `ext_id` until its {"pong": n}, which is not included.
  std::vector<Json> ext_until_pong(const std::string& ext_id, int n, std::chrono::milliseconds limit = WAIT);
  // A command to extension `ext_id` ("ext" message with `cmd`).
  void command(const std::string& ext_id, const std::string& cmd, Json args = Json::object());
  // Stops reading: the socket's buffers fill and the server has to cope.
  void stop_reading() { ws_.shrink_receive_buffer(4096); }
  // Reads (and drops) whatever comes until the connection ends: true when it
  // ended within the limit.
  bool drained_until_closed(std::chrono::milliseconds limit) { return ws_.ended_by_server(limit); }

 private:
  testsupport::WsPage ws_;
  std::string id_;
};

// The report the fixture wrote at its last start in `folder`.
std::optional<Json> report(const fs::path& folder);
// A new report (another pid than `old_pid`) within the limit.
std::optional<Json> wait_report(const fs::path& folder, int old_pid = 0, std::chrono::milliseconds limit = WAIT);
// Whether process `pid` is still there (a zombie counts as gone).
bool alive(int pid);

}  // namespace exttest
