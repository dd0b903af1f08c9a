/*
 * Runs the real executable as a child process and talks to it from outside, over HTTP, a bare
 * socket and a WebSocket. Home lays out files and extensions on disk; Program then starts the
 * executable on a free port, waits for its listening line and picks up the access key it finds in
 * the config folder. The HTTP helpers send that key with each request, and Phone uses it to
 * register before reading messages. Extensions that should exist at startup must therefore be
 * installed before Program is constructed.
 */
#include "program.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "rt/files.h"

namespace tp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

void set_timeouts(int fd) {
  // The wait is cut to whole seconds, so REPLY_WAIT must be at least one second: the kernel takes
  // zero as no timeout.
  timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(REPLY_WAIT).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Reply to_reply(http::response<http::string_body>&& res) {
  Reply r;
  r.status = static_cast<int>(res.result_int());
  // A missing header gives an empty string here, not an error.
  r.content_type = std::string(res[http::field::content_type]);
  r.body = std::move(res.body());
  return r;
}

// The program prints its address a moment before it accepts.
void connect_retrying(tcp::socket& s, const tcp::endpoint& ep) {
  // Only a refused connection is tried again, every 20 ms until WAIT has passed. Any other error
  // is thrown at once.
  auto end = std::chrono::steady_clock::now() + WAIT;
  for (;;) {
    beast::error_code ec;
    s.connect(ep, ec);
    if (!ec) {
      return;
    }
    // A socket whose connect failed is not reused; connect opens a closed one again by itself.
    s.close();
    if (ec != asio::error::connection_refused || std::chrono::steady_clock::now() >= end) {
      throw beast::system_error(ec);
    }
    ::poll(nullptr, 0, 20);
  }
}

}  // namespace

// Opens a new connection for each call and returns after one response, so calls share no state.
Reply request(const std::string& address, int port, const std::string& method, const std::string& target,
              const std::string& key, const std::string& body, const std::string& content_type) {
  asio::io_context io;
  tcp::socket s(io);
  connect_retrying(s, tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port)));
  set_timeouts(s.native_handle());
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, address + ":" + std::to_string(port));
  req.set("X-Quillmar-Key", key);
  // A POST carries a content type even when its body is empty.
  if (!body.empty() || method == "POST") {
    req.set(http::field::content_type, content_type);
  }
  req.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  beast::error_code ec;
  // The error is deliberately not examined: if the connection is really gone, the read below
  // throws.
  http::write(s, req, ec);  // a refusal may come before the whole body is taken
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Beast's default limit for a response body is 8 MiB, too little for a large archive; this
  // raises it to 1 GiB.
  parser.body_limit(1024ull * 1024 * 1024);
  http::read(s, buf, parser);
  return to_reply(parser.release());
}

// Announces length bytes but sends 1024 of them. With a larger length, a reply therefore shows
// that the program decided from the header without waiting for the body.
Reply announce_body(int port, const std::string& target, const std::string& key, std::uint64_t length) {
  asio::io_context io;
  tcp::socket s(io);
  connect_retrying(s, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  set_timeouts(s.native_handle());
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nX-Quillmar-Key: " + key + "\r\nContent-Type: application/zip\r\nContent-Length: " +
                     std::to_string(length) + "\r\n\r\n" + std::string(1024, 'x');
  beast::error_code ec;
  asio::write(s, asio::buffer(head), ec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  http::read(s, buf, parser);
  return to_reply(parser.release());
}

std::optional<std::string> lan_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  // Stops at the first usable address. Interfaces without an address have a null pointer here and
  // are passed over.
  for (auto* a = all; a != nullptr && !out; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    // The whole 127.x.x.x range is loopback, so the top byte decides, after conversion to host
    // order.
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) {
      continue;
    }
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    out = text;
  }
  ::freeifaddrs(all);
  return out;
}

// ---- Home -------------------------------------------------------------------------

void Home::write(const fs::path& p, std::string_view bytes) const {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A missing file becomes a marker text, so a failed comparison shows it plainly instead of
// stopping the test.
std::string Home::read(const fs::path& p) const { return rt::read_file(p).value_or("<missing>"); }

void Home::install(const std::string& id, rt::Json m, bool with_script) const {
  // The id given here replaces one already in the manifest, keeping it equal to the folder name.
  m["id"] = id;
  write(extension(id) / "manifest.json", m.dump(2));
  if (with_script) {
    write(extension(id) / "run.sh", EXTENSION_SCRIPT);
    // Replaces the mode with 0744; without the owner's execute bit the script could not be
    // started.
    fs::permissions(extension(id) / "run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
}

// A file that does not exist yet gives an empty list, which wait_starts counts as zero starts.
std::vector<std::string> Home::starts(const std::string& id) const {
  std::vector<std::string> lines;
  std::ifstream in(root() / (id + ".starts"));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Rereads the file every 20 ms and also succeeds when there are more than n lines.
bool Home::wait_starts(const std::string& id, std::size_t n) const {
  auto end = std::chrono::steady_clock::now() + WAIT;
  while (starts(id).size() < n) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    ::poll(nullptr, 0, 20);
  }
  return true;
}

// The version's last part is the length of the id, so "pad" gets 1.0.3. Ids of equal length share
// a version.
rt::Json manifest(const std::string& id, rt::Json data, rt::Json install, bool enabled) {
  return rt::Json{{"id", id},
                  {"name", "Test " + id},
                  {"version", "1.0." + std::to_string(id.size())},
                  {"enabledByDefault", enabled},
                  {"exe", {{"linux", "run.sh"}}},
                  {"backup", {{"data", std::move(data)}, {"install", std::move(install)}}}};
}

// ---- Program ------------------------------------------------------------------------

Program::Program(const Home& home, testsupport::Env more, std::vector<std::string> unset) {
  port_ = testsupport::free_port();
  unset.push_back("DISPLAY");
  unset.push_back("XDG_DOWNLOAD_DIR");
  // Keeps a level the caller has already chosen.
  more.try_emplace("SPDLOG_LEVEL", "info");
  auto env = home.env(std::move(more));
  for (const auto& name : unset) {
    env.erase(name);
  }
  // The program runs from a folder of its own, so only the extensions of the
  // home are found (not those built beside the real executable).
  const auto program = home.root() / "bin" / "quillmar";
  // A second Program on the same home finds the executable in place and reuses it. A hard link
  // saves the copy but fails across file systems, hence the fallback.
  if (!fs::exists(program)) {
    fs::create_directories(program.parent_path());
    std::error_code ec;
    fs::create_hard_link(QM_QUILLMAR_BIN, program, ec);
    if (ec) {
      fs::copy_file(QM_QUILLMAR_BIN, program);
    }
  }
  proc_ = std::make_unique<testsupport::Proc>(
      std::vector<std::string>{program.string(), "--headless", "--port", std::to_string(port_)}, env, unset);
  if (!proc_->wait_for_stdout("listening on http://0.0.0.0:" + std::to_string(port_), WAIT)) {
    throw std::runtime_error("quillmar did not start:\n" + log());
  }
  // Read only after the listening line has appeared, when the program has finished starting up.
  std::ifstream in(home.config() / "access_key");
  std::getline(in, key_);
  if (key_.empty()) {
    throw std::runtime_error("no access key");
  }
}

// SIGINT gives the program a chance to end by itself; it is killed if it is still running after
// WAIT.
Program::~Program() {
  proc_->signal(SIGINT);
  if (!proc_->wait_exit(WAIT)) {
    proc_->signal(SIGKILL);
  }
}

Reply Program::post(const std::string& target, const std::string& body, const std::string& content_type) const {
  return request("127.0.0.1", port_, "POST", target, key_, body, content_type);
}

Reply Program::post_json(const std::string& target, const rt::Json& body) const {
  return post(target, body.dump(), "application/json");
}

Reply Program::get(const std::string& target) const { return request("127.0.0.1", port_, "GET", target, key_); }

Reply Program::export_settings() const { return post("/api/settings/export"); }

Reply Program::import_settings(const std::string& archive) const {
  return post("/api/settings/import", archive, "application/zip");
}

// ---- Phone ------------------------------------------------------------------------

struct Phone::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};

  // Turns one asynchronous operation into a blocking call. The deadline set on the stream applies
  // to asynchronous operations only, which is why the blocking calls are not used. The handler may
  // write to a local variable because run() returns once the operation is finished, be it by
  // success, error or timeout.
  template <class Start>
  beast::error_code step(Start start) {
    beast::error_code got = asio::error::would_block;
    beast::get_lowest_layer(ws).expires_after(WAIT);
    start([&got](beast::error_code ec) { got = ec; });
    // run() leaves the context stopped when it is out of work; without a restart the next step
    // would return at once with would_block.
    io.restart();
    io.run();
    return got;
  }
  // nullopt means that the read failed or timed out. Text that cannot be parsed still comes back
  // as a value.
  std::optional<rt::Json> read() {
    beast::flat_buffer b;
    auto ec = step([&](auto done) { ws.async_read(b, [done](beast::error_code e, std::size_t) { done(e); }); });
    if (ec) {
      return std::nullopt;
    }
    return rt::parse_or_discarded(beast::buffers_to_string(b.data()));
  }
};

Phone::Phone(int port, const std::string& key) : impl_(std::make_unique<Impl>()) {
  auto& s = beast::get_lowest_layer(impl_->ws).socket();
  connect_retrying(s, tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  auto ec = impl_->step([&](auto done) {
    impl_->ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws?key=" + key, done);
  });
  if (ec) {
    throw beast::system_error(ec);
  }
  std::string hello = R"({"type":"register-mobile"})";
  ec = impl_->step([&](auto done) {
    impl_->ws.async_write(asio::buffer(hello), [done](beast::error_code e, std::size_t) { done(e); });
  });
  // next() drops messages that arrive ahead of "your-id", so a test sees only what follows the
  // registration.
  if (ec || !next("your-id")) {
    throw std::runtime_error("the phone was not registered");
  }
}

// Defined here because destroying the unique_ptr needs the complete Impl.
Phone::~Phone() = default;

// Messages of other types are discarded for good. Each read gets a fresh WAIT, so a steady flow of
// them can make the whole call last longer.
std::optional<rt::Json> Phone::next(const std::string& type) {
  for (;;) {
    auto m = impl_->read();
    if (!m) {
      return std::nullopt;
    }
    if (const auto* t = rt::text_member(*m, "type"); t != nullptr && *t == type) {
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

}  // namespace tp
