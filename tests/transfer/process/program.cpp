/*
 * Runs the real program against a temporary home and turns its HTTP replies, files and "/ws"
 * messages into values a test can compare. A home is filled first, since starting a Program on it
 * places the executable there and launches it. Calls then pass through request to one conversion
 * that throws when no reply came, so a test that holds a Reply has a real status. Effects that
 * arrive later are awaited by polling files or /proc against a deadline.
 */
#include "program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <fstream>
#include <stdexcept>

#include "rt/files.h"

namespace tp {

namespace {

// Status 0 is how the client reports that nothing was answered. Throwing here, with the call named
// in `what`, keeps it from being compared as if it were an HTTP status.
Reply to_reply(testsupport::HttpReply r, const std::string& what) {
  if (r.status == 0) {
    throw std::runtime_error("no reply to " + what);
  }
  return Reply{.status = r.status, .content_type = r.header("content-type").value_or(""), .body = std::move(r.body)};
}

}  // namespace

Reply request(const std::string& address, int port, const std::string& method, const std::string& target,
              const std::string& key, const std::string& body, const std::string& content_type) {
  testsupport::HttpRequest r{.method = method, .target = target, .key = key, .body = body};
  // A POST names its content type even when the body is empty, as for the settings export; a GET
  // without a body sends none.
  if (!body.empty() || method == "POST") {
    r.headers.emplace_back("Content-Type", content_type);
  }
  return to_reply(testsupport::http(testsupport::HttpPeer{.port = port, .address = address, .limit = REPLY_WAIT}, r),
                  method + " " + target);
}

Reply announce_body(int port, const std::string& target, const std::string& key, std::uint64_t length) {
  // `length` should exceed the 1024 bytes sent here: the body then stays incomplete, and a reply
  // shows that the server decided from the head.
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nX-Quillmar-Key: " + key + "\r\nContent-Type: application/zip\r\nContent-Length: " +
                     std::to_string(length) + "\r\n\r\n" + std::string(1024, 'x');
  return to_reply(testsupport::http_raw(testsupport::HttpPeer{.port = port, .limit = REPLY_WAIT}, head),
                  "the head of POST " + target);
}

// ---- Home -------------------------------------------------------------------------

void Home::write(const fs::path& p, std::string_view bytes) const {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are flushed before a
  // program started next reads them.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Home::read(const fs::path& p) const { return rt::read_file(p).value_or("<missing>"); }

void Home::install(const std::string& id, rt::Json m, bool with_script) const {
  m["id"] = id;
  write(extension(id) / "manifest.json", m.dump(2));
  if (with_script) {
    write(extension(id) / "run.sh", EXTENSION_SCRIPT);
    // A newly written file has no execute permission, so the script could not be started without
    // this.
    fs::permissions(extension(id) / "run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
}

// A file not yet created gives an empty list, which lets wait_starts poll before the first start.
std::vector<std::string> Home::starts(const std::string& id) const {
  std::vector<std::string> lines;
  std::ifstream in(root() / (id + ".starts"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

bool Home::wait_starts(const std::string& id, std::size_t n) const {
  auto end = std::chrono::steady_clock::now() + WAIT;
  // Counts before looking at the clock, so a line that appears during the last pause is still
  // accepted.
  while (starts(id).size() < n) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    ::poll(nullptr, 0, 20);
  }
  return true;
}

rt::Json manifest(const std::string& id, rt::Json data, rt::Json install, bool enabled) {
  return rt::Json{{"id", id},
                  {"name", "Test " + id},
                  {"version", "1.0." + std::to_string(id.size())},
                  {"enabledByDefault", enabled},
                  {"exe", {{"linux", "run.sh"}}},
                  {"backup", {{"data", std::move(data)}, {"install", std::move(install)}}}};
}

// ---- Program ------------------------------------------------------------------------

namespace {

testsupport::Program::Options options_for(const Home& home, testsupport::Env more, std::vector<std::string> unset) {
  const auto program = home.root() / "bin" / "quillmar";
  // A second Program on the same home reuses the executable already placed there.
  if (!fs::exists(program)) {
    testsupport::place_program(program);
  }
  unset.push_back("DISPLAY");
  unset.push_back("XDG_DOWNLOAD_DIR");
  // Only a default: a level passed in `more` is kept.
  more.try_emplace("SPDLOG_LEVEL", "info");
  return {.config_root = home.root().string(),
          .env = std::move(more),
          .unset = std::move(unset),
          .program = program.string(),
          .start_wait = WAIT,
          .stop_wait = WAIT};
}

}  // namespace

Program::Program(const Home& home, testsupport::Env more, std::vector<std::string> unset)
    : program_(options_for(home, std::move(more), std::move(unset))) {}

// Calls from loopback count as the computer's own; export and import from another address are
// answered with 403.
Reply Program::post(const std::string& target, const std::string& body, const std::string& content_type) const {
  return request("127.0.0.1", port(), "POST", target, key(), body, content_type);
}

Reply Program::post_json(const std::string& target, const rt::Json& body) const {
  return post(target, body.dump(), "application/json");
}

Reply Program::get(const std::string& target) const { return request("127.0.0.1", port(), "GET", target, key()); }

Reply Program::export_settings() const { return post("/api/settings/export"); }

Reply Program::import_settings(const std::string& archive) const {
  return post("/api/settings/import", archive, "application/zip");
}

bool wait_for_open_file(pid_t pid, const std::function<bool(const std::string&)>& wanted,
                        const testsupport::PendingHttp& pending) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  // Passes follow each other without a pause, as a file may be open only briefly.
  for (auto until = std::chrono::steady_clock::now() + REPLY_WAIT; std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      if (wanted(fs::read_symlink(fd.path(), ec).string())) {
        return true;
      }
    }
    // Checked after the descriptors, so a match in the same pass wins over an answer.
    if (pending.answering()) {
      return false;
    }
  }
  return false;
}

// ---- Phone ------------------------------------------------------------------------

Phone::Phone(int port, const std::string& key) : ws_(port, key) { ws_.register_mobile(); }

std::optional<rt::Json> Phone::next(const std::string& type) {
  auto m = ws_.next_of_skipping(type, WAIT);
  if (m.is_null()) {
    return std::nullopt;
  }
  return m;
}

// Each skipped bare message begins a new WAIT, so the whole call can last longer than one.
std::optional<rt::Json> Phone::next_reload() {
  for (;;) {
    auto m = next("ext-changed");
    if (!m || m->contains("reload")) {
      return m;
    }
  }
}

std::vector<transfer::zip::Entry> entries_of(const std::string& archive) {
  auto r = transfer::zip::read(archive);
  if (!r) {
    throw std::runtime_error("not an archive");
  }
  return std::move(*r);
}

// Order is lost and a repeated name keeps its last bytes, so tests compare the entry count
// separately.
std::map<std::string, std::string> by_name(const std::vector<transfer::zip::Entry>& entries) {
  std::map<std::string, std::string> m;
  for (const auto& e : entries) {
    m[e.name] = e.bytes;
  }
  return m;
}

}  // namespace tp
