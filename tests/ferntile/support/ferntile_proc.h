#pragma once
// The real ferntile driven as the host drives it: from a fresh copy of its
// build folder (the working directory), in its own process group, with
// QUILLMAR_EXT_ID set and HOME and XDG_CONFIG_HOME in a temporary folder;
// lines written to its standard input, its output lines read back as JSON.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fttest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A temporary folder removed at the end.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "ft-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

struct Options {
  bool set_ext_id = true;
  bool set_home = true;  // HOME and XDG_CONFIG_HOME in the test's folder
  std::map<std::string, std::string> env;  // on top
  std::vector<std::string> unset;
  // The command that runs the program, "{exe}" standing for its path (for
  // example to run it inside `unshare -m`); empty: the program itself.
  std::vector<std::string> command;
};

class Ferntile {
 public:
  // Uses the copy in `folder` when given (a restart on the same files).
  explicit Ferntile(Options opts = {}, const Ferntile* same_files_as = nullptr);
  Ferntile(const Ferntile&) = delete;
  Ferntile& operator=(const Ferntile&) = delete;
  // Kills the whole process group, as the host does after a stop.
  ~Ferntile();

  void send(const Json& msg);
  void send_raw(const std::string& bytes);
  void close_stdin();

  // The next output line (parsed), or nothing within `limit`.
  std::optional<Json> next(std::chrono::milliseconds limit = 5s);
  // Reads until a line satisfies `match`; nothing when none comes in time.
  std::optional<Json> find(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 5s);
  // As find, looking first among the lines read since line `from` (a call
  // reads past what came before its reply).
  std::optional<Json> find_since(std::size_t from, const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds limit = 5s);
  // As find, and fails the test when none comes.
  Json wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit = 5s);
  // The ext-api-response of that request id.
  Json reply(const Json& req_id, std::chrono::milliseconds limit = 5s);
  // Sends "ext-api" and waits for its reply.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr,
            std::chrono::milliseconds limit = 5s);
  // The same as the computer's own desktop page calls it (the line says "loopback").
  Json call_local(const std::string& method, const std::string& path, const Json& body = nullptr,
                  std::chrono::milliseconds limit = 5s);
  // The ext-send line of a payload of `kind` (to anyone), read since line `from`.
  Json payload(const std::string& kind, std::chrono::milliseconds limit = 5s, std::size_t from = SIZE_MAX);
  // Every line read so far, in order.
  const std::vector<Json>& lines() const { return lines_; }
  // Raw standard output so far (for the checks of exact bytes).
  const std::string& raw_out() const { return out_; }

  // "ext-registered" with that configuration.
  void register_with(const Json& carried = nullptr);
  // An "ext-message" from a phone.
  void from_phone(const std::string& phone, const Json& msg);
  void from_host(const Json& msg);

  std::optional<int> wait_exit(std::chrono::milliseconds limit = 5s);
  // Reads standard error until it holds `text` (`times` times).
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = 5s, int times = 1);
  std::string err();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const { return home_ / ".config" / "Quillmar" / "extensions" / "ferntile"; }
  const std::filesystem::path& tmp() const { return tmp_; }

 private:
  void pump(int ms);
  std::shared_ptr<TempDir> dir_;
  std::filesystem::path folder_, home_, tmp_;
  pid_t pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
  std::size_t consumed_ = 0;  // bytes of out_ already returned as lines
  std::vector<Json> lines_;
  int next_req_ = 1000;
};

// Path of the program's build folder.
std::filesystem::path build_folder();

// Writes a file (creating folders).
void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);

// A configuration with one profile "p", one page "g" and these cells.
Json config_with(const Json& cells);

}  // namespace fttest
