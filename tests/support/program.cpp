// The tests' only HTTP client: every suite's requests come here, so Beast's
// reply parser is compiled once.
#include "support/program.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Never negative: a deadline already passed gives 0, because poll() takes a negative time-out as
// no time-out and would wait forever. Part of a millisecond is cut off, so 0.9 ms left also gives
// 0.
std::chrono::milliseconds ms_left_until(Clock::time_point end) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

// A file that is missing or cannot be opened reads as an empty string, so a log that does not
// exist yet simply holds no matches.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the first line without its newline, or an empty string while the file is missing or empty.
// Program's constructor relies on that to poll until the key is there.
std::string read_key(const std::string& config_dir) {
  std::ifstream in(config_dir + "/access_key");
  std::string key;
  std::getline(in, key);
  return key;
}

// Counts matches that do not overlap, since each search starts after the last match: "aa" is found
// twice in "aaaa". `part` must hold at least one character, as the search moves on by its length.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// For /bin/sh: the text in single quotes.
std::string sh_quoted(const std::string& s) {
  // Nothing is special to the shell inside single quotes except the quote itself, so each one
  // closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The character goes through unsigned char because std::tolower is undefined for negative values
// other than EOF, which a plain char above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Owns one descriptor and closes it on every way out of http_raw. It cannot be copied, or two
// objects would close the same number; a negative one, from a failed socket(), is left alone.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// True when `events` came on `fd` within `limit`.
bool ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  int n;
  // A signal may interrupt poll(); the wait then starts again with the full limit.
  while ((n = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  // An error or hang-up also counts as ready, even when not asked for, so callers learn what
  // happened from the recv, send or getsockopt that follows.
  return n == 1;
}

// Connects the non-blocking socket `fd` to address:port within `limit`.
bool connect_within(int fd, const std::string& address, int port, std::chrono::milliseconds limit) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  // Takes a dotted IPv4 address only; a host name such as "localhost" is not looked up and gives
  // false.
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    return false;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    return true;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // EINPROGRESS is the normal answer of a non-blocking connect. The socket turns writable when the
  // attempt ends, whether it worked or not, so SO_ERROR has to tell a connection from a refusal.
  return errno == EINPROGRESS && ready(fd, POLLOUT, limit) &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Writes what the socket takes; a server that refuses a request may stop
// reading it and answer at once, which is read all the same.
void send_all(int fd, const std::string& bytes, std::chrono::milliseconds limit) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the whole test program.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    // A full send buffer is waited out for up to `limit` each time. Any other error, or no room in
    // time, ends the sending without a report; the caller finds out from the reply.
    if (n < 0 && (errno == EINTR || (errno == EAGAIN && ready(fd, POLLOUT, limit)))) {
      continue;
    }
    return;
  }
}

// Feeds the parser until it has one whole message. A time-out, a parse error or a connection
// closed too early gives an empty reply with status 0, never a partial one.
HttpReply read_reply(int fd, std::chrono::milliseconds limit) {
  namespace http = beast::http;
  http::response_parser<http::string_body> parser;
  // Takes away Beast's default size limit, so a large download is not refused by the parser.
  parser.body_limit(boost::none);
  std::string got;
  beast::error_code ec;
  while (!parser.is_done()) {
    if (!ready(fd, POLLIN, limit)) {
      return {};
    }
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      parser.put_eof(ec);  // ends a body that runs until the close
      if (ec || !parser.is_done()) {
        return {};
      }
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
    // One put() may take only part of the bytes, for instance the header without the body behind
    // it, so the rest is offered again until the message is done or the parser needs more.
    while (!got.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(asio::const_buffer(got.data(), got.size()), ec);
      got.erase(0, used);
      // Not a failure: the header is still incomplete. The unused bytes stay in `got` and the next
      // recv adds to them.
      if (ec == http::error::need_more) {
        break;
      }
      if (ec) {
        return {};
      }
      if (used == 0) {
        break;
      }
    }
  }
  auto res = parser.release();
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    // A multimap keeps repeated fields, such as several Set-Cookie lines, as separate entries. The
    // names are lowered here because header() and count() compare them exactly.
    out.headers.emplace(lower(std::string(f.name_string())), std::string(f.value()));
  }
  out.body = std::move(res.body());
  return out;
}

}  // namespace

// ---- The program ----------------------------------------------------------------

std::string program_path() {
  const char* other = std::getenv("QM_QUILLMAR");
  return other != nullptr ? other : QM_QUILLMAR_BIN;
}

void place_program(const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::error_code ec;
  std::filesystem::create_hard_link(program_path(), to, ec);
  // A hard link cannot cross file systems, for instance, so a failure here leads to a copy and is
  // not reported.
  if (ec) {
    std::filesystem::copy_file(program_path(), to, std::filesystem::copy_options::overwrite_existing);
  }
}

// Folder and port are settled first, since the environment, the command line and the log's name
// are built from them. If a later step throws, ~Program does not run, but the members already
// built are destroyed, and with them `proc_`, which kills the program.
Program::Program(Options options) : stop_wait_(options.stop_wait) {
  if (options.config_root.empty()) {
    home_ = std::make_unique<TempHome>();
    root_ = home_->root;
  } else {
    root_ = options.config_root;
  }
  port_ = free_port();
  Env env = std::move(options.env);
  env["HOME"] = root_;
  if (options.home_only) {
    config_dir_ = root_ + "/.config/Quillmar";
    // Not setting the name would not be enough: the program would inherit this process's value.
    // Proc takes the names in `unset` out of the inherited environment.
    options.unset.push_back("XDG_CONFIG_HOME");
  } else {
    config_dir_ = root_ + "/Quillmar";
    env["XDG_CONFIG_HOME"] = root_;
  }
  // Only a default: a NO_COLOR given in the options stays as it is.
  env.try_emplace("NO_COLOR", "1");
  // Proc puts `env` on top of the cleaned environment, so a name must also leave `env` or it would
  // come back.
  for (const auto& name : options.unset) {
    env.erase(name);
  }
  std::vector<std::string> argv{options.program.empty() ? program_path() : options.program, "--headless", "--port",
                                std::to_string(port_)};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  if (!options.log_folder.empty()) {
    log_file_ = options.log_folder + "/log-" + std::to_string(port_) + ".txt";
    std::string cmd = "exec";
    for (const auto& a : argv) {
      cmd += " " + sh_quoted(a);
    }
    // With port 4000 the command reads exec '/path/quillmar' '--headless' '--port' '4000'
    // >'/logs/log-4000.txt' 2>&1. The exec makes the program take the shell's place, so pid() and
    // signal() reach the program and not a shell around it.
    argv = {"/bin/sh", "-c", cmd + " >" + sh_quoted(log_file_) + " 2>&1"};
  }
  proc_ = std::make_unique<Proc>(argv, env, options.unset);
  if (!wait_log("listening on http://0.0.0.0:" + std::to_string(port_), options.start_wait)) {
    throw std::runtime_error("quillmar did not start:\n" + log());
  }
  // The key is saved, and the socket listens, just after the address is printed.
  const auto end = Clock::now() + options.start_wait;
  // This loop and the next share one deadline, counted from the moment the address was seen, and
  // both stop early when the program has exited.
  while ((key_ = read_key(config_dir_)).empty()) {
    if (Clock::now() >= end || !proc_->running()) {
      throw std::runtime_error("no access key saved:\n" + log());
    }
    ::poll(nullptr, 0, 10);
  }
  // The short limit of 1 s keeps one unanswered request from using up the start-up time; a failed
  // try has status 0 and is repeated.
  while (http(HttpPeer{.port = port_, .limit = 1s}, HttpRequest{.target = "/api/state", .key = key_}).status != 200) {
    if (Clock::now() >= end || !proc_->running()) {
      throw std::runtime_error("quillmar does not answer:\n" + log());
    }
    ::poll(nullptr, 0, 10);
  }
}

// SIGINT is sent only when a stop time was asked for and the program still runs. After this body
// `proc_` goes before `home_`, the reverse of their declaration, so the program is dead before its
// folder is removed.
Program::~Program() {
  if (stop_wait_ > 0ms && proc_->running()) {
    proc_->signal(SIGINT);
    proc_->wait_exit(stop_wait_);
  }
}

std::string Program::log() const {
  if (!log_file_.empty()) {
    return read_text(log_file_);
  }
  proc_->running();  // collects what is in the pipes
  return proc_->out() + proc_->err();
}

std::size_t Program::count(const std::string& text) const { return occurrences(log(), text); }

// Counts over the whole log on each pass, so text printed before the call counts too. The log is
// looked at before the clock, so even a limit of 0 checks once.
bool Program::wait_log(const std::string& text, std::chrono::milliseconds limit, std::size_t times) const {
  const auto end = Clock::now() + limit;
  while (count(text) < times) {
    if (Clock::now() >= end) {
      return false;
    }
    if (log_file_.empty()) {
      // Reading the pipes is itself the wait here, in slices of at most 50 ms: with 30 ms left it
      // waits up to 30. A log file has nothing to collect, so that case just pauses.
      proc_->collect(std::min(ms_left_until(end), 50ms));
    } else {
      ::poll(nullptr, 0, 20);
    }
  }
  return true;
}

// ---- HTTP -----------------------------------------------------------------------

std::optional<std::string> HttpReply::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  if (it == headers.end()) {
    return std::nullopt;
  }
  return it->second;
}

HttpReply http_raw(const HttpPeer& to, const std::string& raw) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0 || !connect_within(s.fd(), to.address, to.port, to.limit)) {
    return {};
  }
  send_all(s.fd(), raw, to.limit);
  return read_reply(s.fd(), to.limit);
}

namespace {

std::string request_text(const HttpPeer& to, const HttpRequest& r) {
  std::string text = r.method + " " + r.target + " HTTP/1.1\r\nHost: " + to.address + ":" + std::to_string(to.port) +
                     "\r\n";
  // No key leaves the header out, while an empty key sends it with an empty value, so a test can
  // try both.
  if (r.key) {
    text += "X-Quillmar-Key: " + *r.key + "\r\n";
  }
  for (const auto& [name, value] : r.headers) {
    text += name + ": " + value + "\r\n";
  }
  // Content-Length is sent even for an empty body, as 0. Connection: close asks the server to end
  // the connection after its reply.
  text += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  text += r.body;
  return text;
}

}  // namespace

HttpReply http(const HttpPeer& to, const HttpRequest& r) { return http_raw(to, request_text(to, r)); }

PendingHttp::PendingHttp(const HttpPeer& to, const HttpRequest& request) : PendingHttp(to, request_text(to, request)) {}

PendingHttp::PendingHttp(const HttpPeer& to, const std::string& raw)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)), limit_(to.limit) {
  if (fd_ < 0 || !connect_within(fd_, to.address, to.port, to.limit)) {
    throw std::runtime_error("no connection to port " + std::to_string(to.port));
  }
  send_all(fd_, raw, to.limit);
}

void PendingHttp::send(const std::string& more) { send_all(fd_, more, limit_); }

PendingHttp::~PendingHttp() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool PendingHttp::answering(std::chrono::milliseconds limit) const { return ready(fd_, POLLIN, limit); }

HttpReply PendingHttp::reply() { return read_reply(fd_, limit_); }

HttpReply http(int port, const std::string& method, const std::string& target, const std::string& key,
               const std::optional<std::string>& body) {
  // Unlike a plain HttpRequest, this form sends the key header every time, even for an empty
  // `key`.
  HttpRequest r{.method = method, .target = target, .key = key};
  if (body) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = *body;
  }
  return http(HttpPeer{.port = port}, r);
}

rt::Json get_json(Program& q, const std::string& target) {
  auto r = http(q.port(), "GET", target, q.key());
  return r.status == 200 ? r.json() : rt::Json();
}

// An answer other than 200 comes back from get_json as null, which is no object, so it is polled
// again like "preparing". An object without a "state" ends the wait. At least one look is made,
// even with a limit of 0.
rt::Json setup_outcome(Program& q, std::chrono::milliseconds limit, const std::function<void()>& each_look) {
  const auto end = std::chrono::steady_clock::now() + limit;
  rt::Json s;
  do {
    s = get_json(q, "/api/setup");
    if (s.is_object() && s.value("state", "") != "preparing") {
      return s;
    }
    if (each_look) {
      each_look();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return s;
}

std::optional<std::string> lan_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  for (auto* a = all; a != nullptr && !out; a = a->ifa_next) {
    // An interface may have no address at all, so the null check must come before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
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

}  // namespace testsupport
