#pragma once
// The real `quillmar --headless` in a temporary home, reached over HTTP and
// "/ws" as the pages reach it, with test extensions installed in its
// configuration folder (the shared launcher and clients of support/program.h).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rt/json.h"
#include "support/program.h"
#include "transfer/zip.h"

namespace tp {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto WAIT = 30s;
// An HTTP reply: exports and imports of hundreds of megabytes take a while on a busy machine.
inline constexpr auto REPLY_WAIT = 120s;

struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  rt::Json json() const { return rt::parse_or_discarded(body); }
};

// One HTTP/1.1 request on a fresh connection to `address`:port, with the
// key in its header; every read and write gives up after REPLY_WAIT. Throws
// when no reply came.
Reply request(const std::string& address, int port, const std::string& method, const std::string& target,
              const std::string& key, const std::string& body = {},
              const std::string& content_type = "application/octet-stream");

// Sends only the head of a POST announcing `length` body bytes and a few of
// them, and reads the reply the server gives before the body is in. Throws
// when none came.
Reply announce_body(int port, const std::string& target, const std::string& key, std::uint64_t length);

using testsupport::lan_address;

// The test extension: notes each start in $HOME/<id>.starts (its pid and
// what its data file state/a.json holds), then lives until its input ends.
inline constexpr const char* EXTENSION_SCRIPT = R"sh(#!/bin/sh
data="$XDG_CONFIG_HOME/Quillmar/extensions/$QUILLMAR_EXT_ID"
line="$$ $(cat "$data/state/a.json" 2>/dev/null)"
echo "$line" >> "$HOME/$QUILLMAR_EXT_ID.starts"
while read -r line; do :; done
)sh";

// Answers every forwarded call, then saves two configurations: a text of
// `bytes` characters, then a small one. Notes the host's other lines (their
// start) in $HOME/<id>.got.
inline std::string large_config_script(std::size_t bytes) {
  return R"sh(#!/bin/sh
got="$HOME/$QUILLMAR_EXT_ID.got"
while read -r line; do
  case "$line" in
    *'"type":"ext-api"'*)
      printf '{"type":"ext-api-response","reqId":1,"status":200,"body":null}\n'
      printf '{"type":"ext-config-save","config":"'; head -c )sh" +
         std::to_string(bytes) + R"sh( /dev/zero | tr '\0' a; printf '"}\n'
      printf '{"type":"ext-config-save","config":{"small":1}}\n' ;;
    *) printf '%s\n' "$line" | cut -c1-300 >> "$got" ;;
  esac
done
)sh";
}

// A home folder with its configuration folder, and extensions in it.
class Home {
 public:
  fs::path root() const { return home_.root; }
  fs::path config() const { return root() / "Quillmar"; }
  fs::path downloads() const { return root() / "Downloads"; }
  // The extension's folder (its manifest and script; with this layout also
  // its data folder).
  fs::path extension(const std::string& id) const { return config() / "extensions" / id; }
  testsupport::Env env(testsupport::Env more = {}) const { return home_.env(std::move(more)); }

  // Installs an extension with this manifest (its "id" is `id`); the
  // script is its executable "run.sh" unless `exe` says otherwise.
  void install(const std::string& id, rt::Json manifest, bool with_script = true) const;
  void write(const fs::path& p, std::string_view bytes) const;
  std::string read(const fs::path& p) const;
  // The lines of $HOME/<id>.starts.
  std::vector<std::string> starts(const std::string& id) const;
  // Waits until there are at least `n` start lines.
  bool wait_starts(const std::string& id, std::size_t n) const;

 private:
  testsupport::TempHome home_;
};

// A manifest for the test extension with these backup lists.
rt::Json manifest(const std::string& id, rt::Json data, rt::Json install = rt::Json::array(), bool enabled = true);

// The program runs from a folder of the home's own, so only the extensions of
// the home are found (not those built beside the real executable). At the
// end it is interrupted and given WAIT.
class Program {
 public:
  explicit Program(const Home& home, testsupport::Env more = {}, std::vector<std::string> unset = {});

  int port() const { return program_.port(); }
  pid_t pid() const { return program_.pid(); }
  const std::string& key() const { return program_.key(); }
  std::string log() { return program_.log(); }
  // Reads the program's log until `text` appears (within WAIT).
  bool wait_log(const std::string& text) { return program_.wait_log(text, WAIT); }

  Reply post(const std::string& target, const std::string& body = {},
             const std::string& content_type = "application/octet-stream") const;
  Reply post_json(const std::string& target, const rt::Json& body) const;
  Reply get(const std::string& target) const;

  // POST /api/settings/export; the archive it wrote, read back.
  Reply export_settings() const;
  // POST /api/settings/import with these bytes.
  Reply import_settings(const std::string& archive) const;

 private:
  testsupport::Program program_;
};

// Waits until process `pid` holds a file open whose path `wanted` accepts,
// reading its descriptors from /proc; false when `pending` was answered (or
// REPLY_WAIT passed) first.
bool wait_for_open_file(pid_t pid, const std::function<bool(const std::string&)>& wanted,
                        const testsupport::PendingHttp& pending);

// A phone on "/ws": registered, reading what the hub sends it.
class Phone {
 public:
  Phone(int port, const std::string& key);
  // The next message whose "type" is `type`, within WAIT.
  std::optional<rt::Json> next(const std::string& type);
  // The next "ext-changed" that names the extensions to load again: a bare
  // one only tells that a run stopped or started (an import restarts them).
  std::optional<rt::Json> next_reload();

 private:
  testsupport::WsPage ws_;
};

// The entries of an archive file; throws when it cannot be read.
std::vector<transfer::zip::Entry> entries_of(const std::string& archive);
// Each entry's bytes by its name.
std::map<std::string, std::string> by_name(const std::vector<transfer::zip::Entry>& entries);

}  // namespace tp
