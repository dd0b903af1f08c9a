/*
 * Builds a throwaway installation below /tmp, runs the program in it and talks to it as a client
 * would. An Install owns the folder tree and fills it; an App takes its paths from the Install,
 * and a Page its port and key from the App. Declare them in that order, since the Install's
 * destructor removes the tree the program runs from. What an extension did is read back by polling
 * the report file in its bin folder.
 */
#include "ext/support/harness.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace exttest {

namespace {

// A file that cannot be opened reads as an empty string. That is not JSON, so settings() and
// report() give nothing for an absent file, as for a half-written one.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace

// The predicate is tried before the clock is checked, so it runs at least once even with a limit
// of zero.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// ---- Install ------------------------------------------------------------------

Install::Install() {
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  char tmpl[] = "/tmp/qm-ext-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  if (d == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root_ = d;
  fs::create_directories(root_ / "bin");
  fs::create_directories(home());
  testsupport::place_program(program());
}

Install::~Install() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path Install::add(const fs::path& where, const std::string& id, const std::string& behaviour, const Json& extra) {
  auto folder = where / id;
  fs::create_directories(bin(folder));
  std::error_code ec;
  fs::create_hard_link(QM_EXT_FIXTURE, bin(folder) / "fixture", ec);
  // A hard link cannot cross file systems, so the fixture is copied when it was built on another
  // one than /tmp.
  if (ec) {
    fs::copy_file(QM_EXT_FIXTURE, bin(folder) / "fixture", fs::copy_options::overwrite_existing);
  }
  Json manifest{{"id", id}, {"name", "Fixture " + id}, {"exe", {{"linux", "bin/fixture"}}}};
  // A merge patch goes into nested objects and removes what is null: {"exe": null} leaves a
  // manifest without "exe", while {"version": "2"} only adds a field.
  manifest.merge_patch(extra);
  write_text(folder / "manifest.json", manifest.dump(2));
  write_text(bin(folder) / "behaviour", behaviour);
  return folder;
}

void Install::write_settings(const Json& v) { write_text(config() / "settings.json", v.dump(2)); }

std::optional<Json> Install::settings() const {
  auto text = read_text(config() / "settings.json");
  auto v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) {
    return std::nullopt;
  }
  return v;
}

Json Reply::json() const {
  auto v = Json::parse(body, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

// ---- App ----------------------------------------------------------------------

App::App(const Install& install)
    : program_(testsupport::Program::Options{.config_root = install.home().string(),
                                             .home_only = true,
                                             .unset = {"DISPLAY", "SPDLOG_LEVEL"},
                                             .program = install.program().string(),
                                             .log_folder = install.root().string(),
                                             .start_wait = WAIT,
                                             .stop_wait = 10s}) {}

Reply App::http(const std::string& method, const std::string& target, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers, bool with_key,
                std::chrono::milliseconds limit) const {
  auto r = testsupport::http(testsupport::HttpPeer{.port = port(), .limit = limit},
                             testsupport::HttpRequest{.method = method,
                                                      .target = target,
                                                      .key = with_key ? std::optional(key()) : std::nullopt,
                                                      .headers = std::move(headers),
                                                      .body = body});
  Reply out{.status = r.status, .body = std::move(r.body), .headers = {}};
  // A header name that comes twice keeps its last value.
  for (auto& [name, value] : r.headers) {
    out.headers[name] = std::move(value);
  }
  return out;
}

Json App::listed(const std::string& id) const {
  auto list = get("/api/ext").json();
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.value("id", "") == id) {
        return e;
      }
    }
  }
  // Becomes a JSON null, also when the reply was no array, so connected() tests is_object() first.
  return nullptr;
}

bool App::connected(const std::string& id) const {
  auto e = listed(id);
  return e.is_object() && e.value("connected", false);
}

bool App::set_enabled(const std::string& id, bool on) const {
  auto r = post("/api/ext/" + id, Json{{"enabled", on}});
  return r.status == 200 && r.json().value("ok", false);
}

std::optional<int> App::interrupt(std::chrono::milliseconds limit) {
  program_.proc().signal(SIGINT);
  return program_.proc().wait_exit(limit);
}

// ---- Page ---------------------------------------------------------------------

Page::Page(const App& app, Role role) : ws_(app.port(), app.key()) {
  if (role == Role::Phone) {
    id_ = ws_.register_mobile();
  } else {
    ws_.register_desktop();
  }
}

std::optional<Json> Page::next(std::chrono::milliseconds limit) {
  auto text = next_text(limit);
  if (!text) {
    return std::nullopt;
  }
  auto v = Json::parse(*text, nullptr, false);
  // To the caller an unreadable message looks like a timeout or a closed connection, so next_where
  // stops at it instead of skipping it.
  if (v.is_discarded()) {
    return std::nullopt;
  }
  return v;
}

std::optional<Json> Page::next_where(const std::function<bool(const Json&)>& want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The limit covers the whole search: each read gets only the time still left, so unwanted
    // messages cannot prolong it. Those passed over are gone for later calls.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return std::nullopt;
    }
    auto m = next(left);
    if (!m) {
      return std::nullopt;
    }
    if (want(*m)) {
      return m;
    }
  }
}

std::optional<Json> Page::next_ext(const std::string& ext_id, std::chrono::milliseconds limit) {
  return next_where([&](const Json& m) { return m.value("type", "") == "ext" && m.value("ext", "") == ext_id; },
                    limit);
}

std::vector<Json> Page::ext_until_pong(const std::string& ext_id, int n, std::chrono::milliseconds limit) {
  std::vector<Json> seen;
  for (;;) {
    // Each message gets the full limit anew, so the whole call can take longer than that.
    auto m = next_ext(ext_id, limit);
    if (!m) {
      // The marker makes a missing pong show up in the caller's comparison, instead of passing for
      // a complete list.
      seen.push_back(Json{{"missing-pong", n}});
      return seen;
    }
    if (m->contains("pong") && (*m)["pong"] == n) {
      return seen;
    }
    seen.push_back(*m);
  }
}

void Page::command(const std::string& ext_id, const std::string& cmd, Json args) {
  // Set last, these three replace fields of the same name in args.
  args["type"] = "ext";
  args["ext"] = ext_id;
  args["cmd"] = cmd;
  send(args);
}

// ---- Fixture reports ----------------------------------------------------------

std::optional<Json> report(const fs::path& folder) {
  auto text = read_text(Install::bin(folder) / "report.json");
  auto v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    return std::nullopt;
  }
  return v;
}

// The variable got keeps the latest reading, which can still be the old run's when the limit
// passes: with old_pid 100 and a report that stays at pid 100, the check after the wait returns
// nothing. The default 0 accepts the first report.
std::optional<Json> wait_report(const fs::path& folder, int old_pid, std::chrono::milliseconds limit) {
  std::optional<Json> got;
  wait_until(
      [&] {
        got = report(folder);
        return got && (*got)["pid"].get<int>() != old_pid;
      },
      limit);
  if (got && (*got)["pid"].get<int>() == old_pid) {
    return std::nullopt;
  }
  return got;
}

bool alive(int pid) { return testsupport::process_alive(pid); }

}  // namespace exttest
