/*
 * Drives a real program binary from the tests over its outward sides: files, HTTP, websocket and
 * signals. An Install lays out a temporary root with the program, a home and extension folders; an
 * App starts that program on a free port and waits until it answers with its key; a Page then
 * joins over /ws as a phone or a desktop page. The App's log and access key lie under the
 * Install's root, so the Install has to outlive it. Network reads and writes are asynchronous but
 * run on the calling thread through run_until, which bounds each with a time limit. The functions
 * at the end read what a fixture left beside its binary and whether a process still lives.
 */
#include "ext_support/harness.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "rt/text.h"

namespace exttest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A file that is missing or cannot be opened reads as empty text. The callers build on that: empty
// text is no valid JSON, no full key and no live process.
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

// Runs the io_context until `done` or the limit; false on the limit (the
// operation is then cancelled and drained).
template <class Stream>
bool run_until(asio::io_context& io, Stream& s, const bool& done, std::chrono::milliseconds limit) {
  // An io_context that ran out of work stays stopped, and run_for would then return at once. A
  // Page uses the same one for step after step, so it is made ready again first.
  io.restart();
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    io.run_for(20ms);
    if (io.stopped()) {
      io.restart();
    }
  }
  if (!done) {
    // The handlers write to locals of the caller (done, the error, the buffer). Running the
    // cancelled operation to its end here means none of them can fire after those locals are gone.
    // The result stays false even if this drain sets done.
    beast::get_lowest_layer(s).cancel();
    io.restart();
    io.run();
    return false;
  }
  return true;
}

}  // namespace

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the clock is looked at, so pred runs at least once even with a limit of zero,
    // and once more after the last sleep. Callers rely on its side effects, such as storing the
    // key or the report they read.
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
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/qm-ext-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  if (d == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  root_ = d;
  fs::create_directories(root_ / "bin");
  fs::create_directories(home());
  std::error_code ec;
  fs::create_hard_link(QM_QUILLMAR_BIN, program(), ec);
  // A hard link cannot cross file systems, for example when /tmp is a mount of its own; the copy
  // takes over then, and throws if it fails too.
  if (ec) {
    fs::copy_file(QM_QUILLMAR_BIN, program());
  }
}

Install::~Install() {
  // With an error code remove_all reports a failure instead of throwing, which a destructor must
  // not do.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

fs::path Install::add(const fs::path& where, const std::string& id, const std::string& behaviour, const Json& extra) {
  auto folder = where / id;
  fs::create_directories(bin(folder));
  std::error_code ec;
  fs::create_hard_link(QM_EXT_FIXTURE, bin(folder) / "fixture", ec);
  if (ec) {
    fs::copy_file(QM_EXT_FIXTURE, bin(folder) / "fixture", fs::copy_options::overwrite_existing);
  }
  Json manifest{{"id", id}, {"name", "Fixture " + id}, {"exe", {{"linux", "bin/fixture"}}}};
  // A merge patch goes key by key: {"name": null} in extra removes the name, and {"exe": {"linux":
  // "x"}} changes that one path while the rest of the manifest stays.
  manifest.merge_patch(extra);
  write_text(folder / "manifest.json", manifest.dump(2));
  write_text(bin(folder) / "behaviour", behaviour);
  return folder;
}

void Install::write_settings(const Json& v) { write_text(config() / "settings.json", v.dump(2)); }

// Gives nothing both when there is no settings file and when its text does not parse.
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

App::App(const Install& install) {
  // The port is part of the log's name, so several Apps on one Install each write their own file.
  port_ = testsupport::free_port();
  log_file_ = install.root() / ("log-" + std::to_string(port_) + ".txt");
  // The log goes to a file, so nothing it writes can ever wait for the test.
  std::string cmd = "exec '" + install.program().string() + "' --headless --port " + std::to_string(port_) + " >'" +
                    log_file_.string() + "' 2>&1";
  testsupport::Env env{{"HOME", install.home().string()}, {"NO_COLOR", "1"}};
  // The shell is needed for the redirection alone. Its exec puts the program in the shell's own
  // process, so the SIGINT that interrupt() sends is not left with a shell waiting in between.
  proc_ = std::make_unique<testsupport::Proc>(std::vector<std::string>{"/bin/sh", "-c", cmd}, env,
                                              std::vector<std::string>{"XDG_CONFIG_HOME", "DISPLAY", "SPDLOG_LEVEL"});
  if (!wait_log("listening on http://0.0.0.0:" + std::to_string(port_))) {
    throw std::runtime_error("quillmar did not start:\n" + log());
  }
  // The key file may be missing or only partly written at first, hence the wait for its full 32
  // characters. This comes before the wait below, whose request sends key_.
  wait_until([&] {
    key_ = read_text(install.config() / "access_key");
    return key_.size() == 32;
  });
  // Serving starts right after the address is printed.
  wait_until([&] { return http("GET", "/api/state", {}, {}, true, 1s).status == 200; });
}

App::~App() {
  if (proc_ && proc_->running()) {
    interrupt(10s);
  }
}

std::string App::log() const { return read_text(log_file_); }

std::size_t App::count(const std::string& text) const {
  auto t = log();
  std::size_t n = 0;
  // The search goes on behind each match, so matches do not overlap: "aa" is found twice in
  // "aaaa".
  for (auto at = t.find(text); at != std::string::npos; at = t.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

// Counts from the start of the log, not from the call. If a line is there twice already, times 2
// returns at once; to wait for a new one, pass 3.
bool App::wait_log(const std::string& text, std::chrono::milliseconds limit, std::size_t times) const {
  return wait_until([&] { return count(text) >= times; }, limit);
}

Reply App::http(const std::string& method, const std::string& target, const std::string& body,
                std::vector<std::pair<std::string, std::string>> headers, bool with_key,
                std::chrono::milliseconds limit) const {
  asio::io_context io;
  beast::tcp_stream stream(io);
  Reply out;
  beast::error_code ec;
  // Each request has a connection of its own. This connect blocks and lies outside the limit,
  // which covers the write and the read. Any failure returns the Reply as it was constructed
  // instead of throwing.
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
  if (ec) {
    return out;
  }
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(method);
  req.target(target);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  if (with_key) {
    req.set("x-quillmar-key", key_);
  }
  // set replaces a field of the same name, so a caller's header can override the host or the key
  // set above.
  for (const auto& [k, v] : headers) {
    req.set(k, v);
  }
  req.body() = body;
  // Works out Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  http::response_parser<http::string_body> parser;
  // Beast's own limit for a response body is far lower and would fail large downloads; this allows
  // 512 MiB.
  parser.body_limit(512 * 1024 * 1024);
  beast::flat_buffer buf;
  bool done = false;
  // The read starts only from the finished write. Each path that ends the exchange sets done,
  // failures too; otherwise run_until would sit out the whole limit.
  http::async_write(stream, req, [&](beast::error_code e, std::size_t) {
    if (e) {
      done = true;
      return;
    }
    http::async_read(stream, buf, parser, [&](beast::error_code e2, std::size_t) {
      if (!e2) {
        auto& res = parser.get();
        out.status = static_cast<int>(res.result_int());
        out.body = res.body();
        // Names are stored in lower case, so tests look them up that way whatever the server
        // wrote. Of a repeated field the last value stays.
        for (const auto& f : res) {
          out.headers[rt::ascii_lower(f.name_string())] = std::string(f.value());
        }
      }
      done = true;
    });
  });
  run_until(io, stream, done, limit);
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
  return nullptr;
}

bool App::connected(const std::string& id) const {
  auto e = listed(id);
  // An unlisted extension comes back as a null Json, on which value() would throw; the is_object
  // check turns it into "not connected".
  return e.is_object() && e.value("connected", false);
}

bool App::set_enabled(const std::string& id, bool on) const {
  auto r = post("/api/ext/" + id, Json{{"enabled", on}});
  return r.status == 200 && r.json().value("ok", false);
}

std::optional<int> App::interrupt(std::chrono::milliseconds limit) {
  proc_->signal(SIGINT);
  return proc_->wait_exit(limit);
}

bool App::running() { return proc_->running(); }

// ---- Page ---------------------------------------------------------------------

struct Page::Impl {
  // Declared before the stream, which is built on it and has to be destroyed first.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};

  beast::error_code last;  // of the last step: timed out, or the error
  // Starts one operation and runs it to its end. start gets a callback taking just an error code,
  // so reads and writes wrap it to drop their byte count. On the limit, last holds a timeout and
  // not the cancellation that the drain causes.
  template <class Start>
  bool step(Start start, std::chrono::milliseconds limit = WAIT) {
    bool done = false;
    beast::error_code got;
    start([&](beast::error_code ec) {
      got = ec;
      done = true;
    });
    bool in_time = run_until(io, ws, done, limit);
    last = in_time ? got : beast::error::timeout;
    return in_time && !got;
  }
};

Page::Page(const App& app, Role role) : impl_(std::make_unique<Impl>()) {
  auto& sock = beast::get_lowest_layer(impl_->ws).socket();
  sock.open(tcp::v4());
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(app.port())));
  sock.set_option(tcp::no_delay(true));  // as browsers send: each message at once
  if (!impl_->step([&](auto done) {
        impl_->ws.async_handshake("127.0.0.1:" + std::to_string(app.port()), "/ws?key=" + app.key(), done);
      })) {
    throw std::runtime_error("no /ws handshake");
  }
  // Raises Beast's default message limit to 256 MiB, so that a large message does not end the
  // connection.
  impl_->ws.read_message_max(256 * 1024 * 1024);
  send(Json{{"type", role == Role::Phone ? "register-mobile" : "register-host"}});
  if (role == Role::Phone) {
    auto yours = next_where([](const Json& m) { return m.value("type", "") == "your-id"; });
    if (!yours) {
      throw std::runtime_error("no your-id");
    }
    id_ = (*yours)["id"];
  } else if (!next_where([](const Json& m) { return m.value("type", "") == "vd-status"; })) {
    // The hub answers the desktop page's registration with the display's
    // state: from then on it is the page messages to "host" go to.
    throw std::runtime_error("no vd-status");
  }
}

Page::~Page() {
  // Drops the TCP connection without a websocket closing handshake, so the server sees a page that
  // just went away.
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

void Page::send(const Json& v) {
  // The write refers to this text without copying it. It can be a local because step returns only
  // after the handler has run.
  std::string text = v.dump();
  impl_->ws.text(true);
  if (!impl_->step([&](auto done) {
        impl_->ws.async_write(asio::buffer(text), [done](beast::error_code ec, std::size_t) { done(ec); });
      })) {
    throw std::runtime_error("cannot send on /ws: " + impl_->last.message());
  }
}

// A timeout, a closed connection and an error all give nothing; impl_->last tells them apart.
std::optional<std::string> Page::next_text(std::chrono::milliseconds limit) {
  beast::flat_buffer buf;
  if (!impl_->step([&](auto done) { impl_->ws.async_read(buf, [done](beast::error_code ec, std::size_t) { done(ec); }); },
                   limit)) {
    return std::nullopt;
  }
  return beast::buffers_to_string(buf.data());
}

std::optional<Json> Page::next(std::chrono::milliseconds limit) {
  auto text = next_text(limit);
  if (!text) {
    return std::nullopt;
  }
  auto v = Json::parse(*text, nullptr, false);
  if (v.is_discarded()) {
    return std::nullopt;
  }
  return v;
}

// One deadline covers the whole search: with a limit of 10 s and an unwanted message after 4 s,
// the next read gets 6 s. Messages passed over are lost to later calls, and one that is not JSON
// ends the search, since next() gives nothing for it.
std::optional<Json> Page::next_where(const std::function<bool(const Json&)>& want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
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

// Collects the extension's messages up to pong n, which is itself left out. A pong with another
// number is kept like any message. If pong n does not come, a "missing-pong" entry closes the
// list, so a comparison with the expected messages shows why it failed. The time limit starts anew
// for each message.
std::vector<Json> Page::ext_until_pong(const std::string& ext_id, int n) {
  std::vector<Json> seen;
  for (;;) {
    auto m = next_ext(ext_id);
    if (!m) {
      seen.push_back(Json{{"missing-pong", n}});
      return seen;
    }
    if (m->contains("pong") && (*m)["pong"] == n) {
      return seen;
    }
    seen.push_back(*m);
  }
}

// The three routing fields are written last and so win over fields of the same name in args.
void Page::command(const std::string& ext_id, const std::string& cmd, Json args) {
  args["type"] = "ext";
  args["ext"] = ext_id;
  args["cmd"] = cmd;
  send(args);
}

void Page::stop_reading() {
  // A small receive buffer: the server feels it at once.
  int size = 4096;
  ::setsockopt(beast::get_lowest_layer(impl_->ws).socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &size,
               sizeof size);
}

bool Page::drained_until_closed(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return false;
    }
    beast::flat_buffer buf;
    bool done = false;
    beast::error_code got;
    impl_->ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
      got = ec;
      done = true;
    });
    // Calls run_until directly because step returns false for the limit as well as for an error,
    // and here they mean opposite things: the limit is a failure, while a read error is the end
    // being waited for.
    if (!run_until(impl_->io, impl_->ws, done, left)) {
      return false;
    }
    if (got) {
      return true;
    }
  }
}

// ---- Fixture reports ----------------------------------------------------------

std::optional<Json> report(const fs::path& folder) {
  auto text = read_text(Install::bin(folder) / "report.json");
  auto v = Json::parse(text, nullptr, false);
  // A report caught half written does not parse and counts as none yet, so wait_report simply
  // looks again.
  if (v.is_discarded() || !v.is_object()) {
    return std::nullopt;
  }
  return v;
}

std::optional<Json> wait_report(const fs::path& folder, int old_pid, std::chrono::milliseconds limit) {
  std::optional<Json> got;
  wait_until(
      [&] {
        got = report(folder);
        return got && (*got)["pid"].get<int>() != old_pid;
      },
      limit);
  // On the limit, got may still hold the previous process's report. With old_pid 4711, a report
  // from 4711 gives nothing and one from 4712 is returned.
  if (got && (*got)["pid"].get<int>() == old_pid) {
    return std::nullopt;
  }
  return got;
}

bool alive(int pid) {
  if (pid <= 0) {
    return false;
  }
  auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) {
    return false;
  }
  // The command name stands in parentheses and may itself hold spaces or a ")", so the last one is
  // searched for. In "4711 (a) b) S 1" the state letter S is two characters behind it. Z is a
  // process that has exited but was not yet waited for, and counts as not alive.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace exttest
