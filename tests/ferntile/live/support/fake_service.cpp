/*
 * Runs a small HTTP server on a thread of its own, which takes one connection at a time, records
 * the request, wakes waiting tests and then sends the scripted answer. The test's thread fills the
 * script and reads the records; both sides share them under one mutex, with one condition variable
 * for new requests, releases and shutdown. Answers should be queued before the request that needs
 * them arrives, since an unscripted request is answered with 404 at once.
 */
#include "fake_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace livetest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The order of the members matters: the acceptor needs the context, and the port is read from the
// bound acceptor. Port 0 lets the system choose a free one, so several services can run side by
// side.
struct FakeService::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  unsigned short port = acceptor.local_endpoint().port();
};

std::string Seen::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) {
      return v;
    }
  }
  return "<none>";
}

// The thread starts in the body, when the acceptor and the members it uses have been built.
FakeService::FakeService() : impl_(std::make_unique<Impl>()) { thread_ = std::thread([this] { serve(); }); }

// The flag must be set before either wake-up. The notification ends a held answer, the connection
// ends a blocking accept, and only then can the join return.
FakeService::~FakeService() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ec;
  tcp::socket s(impl_->io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  thread_.join();
}

std::string FakeService::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeService::once(const std::string& key, int status, const Json& body) {
  once_text(key, Answer{status, body.dump()});
}

void FakeService::once_text(const std::string& key, Answer a) {
  std::lock_guard lk(mu_);
  queued_[key].push_back(std::move(a));
}

void FakeService::always(const std::string& key, int status, const Json& body) {
  std::lock_guard lk(mu_);
  standing_[key] = Answer{status, body.dump()};
}

// The flag is not reset, so answers marked as held that are picked later go out without waiting.
void FakeService::release() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<Seen> FakeService::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::vector<Seen> FakeService::seen(const std::string& key) const {
  std::vector<Seen> out;
  // seen() locks the mutex itself; holding it here as well would deadlock.
  for (const Seen& s : seen()) {
    if (s.key() == key) {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<Seen> FakeService::wait_for(const std::string& key, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // Reads seen_ without locking, so it may run only while lk holds the mutex, as it does inside
  // the wait.
  auto count = [&] {
    std::size_t c = 0;
    for (const Seen& s : seen_) {
      c += s.key() == key ? 1 : 0;
    }
    return c;
  };
  cv_.wait_for(lk, limit, [&] { return count() >= n; });
  std::vector<Seen> out;
  for (const Seen& s : seen_) {
    if (s.key() == key) {
      out.push_back(s);
    }
  }
  return out;
}

// With 401 and 202 queued and a standing 200, successive requests get 401, 202, 200, 200.
Answer FakeService::pick(const std::string& key) {
  std::lock_guard lk(mu_);
  auto q = queued_.find(key);
  if (q != queued_.end() && !q->second.empty()) {
    Answer a = std::move(q->second.front());
    q->second.pop_front();
    return a;
  }
  auto s = standing_.find(key);
  if (s != standing_.end()) {
    return s->second;
  }
  return Answer{404, R"({"message":"unscripted"})"};
}

void FakeService::serve() {
  for (;;) {
    tcp::socket sock(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(sock, ec);
    {
      std::lock_guard lk(mu_);
      // Tested before the accept error, so that the destructor's own connection ends the loop and
      // is never read as a request.
      if (stopping_) {
        return;
      }
    }
    if (ec) {
      continue;
    }
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    bhttp::read(sock, buf, req, ec);
    if (ec) {
      continue;
    }
    Seen seen{std::string(req.method_string()), std::string(req.target()), {}, req.body(),
              std::chrono::steady_clock::now()};
    for (const auto& field : req) {
      seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::string key = seen.key();
    {
      std::lock_guard lk(mu_);
      seen_.push_back(std::move(seen));
    }
    // Waiters are told before the answer is picked or held, which lets a test inspect the program
    // while its request is still open.
    cv_.notify_all();
    Answer a = pick(key);
    if (a.hold) {
      std::unique_lock lk(mu_);
      // The wait gives up the mutex, so release() and the destructor can get in. Other connections
      // to this service are not served meanwhile.
      cv_.wait_for(lk, 10s, [&] { return released_ || stopping_; });
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), 11};
    res.set(bhttp::field::content_type, "application/json");
    // One request per connection: the loop goes back to accept after each answer.
    res.keep_alive(false);
    if (a.status != 204 && a.status != 304) {  // these carry no body
      res.body() = a.body;
    }
    res.prepare_payload();
    bhttp::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }
}

}  // namespace livetest
