#pragma once
// One outside service faked on loopback: a small HTTP server that records
// every request (method, target, headers in order, body) and answers from a
// script: answers queued per "METHOD target" are used once each in order, a
// standing answer after them; anything unscripted gets 404.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace livetest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;
  std::string header(const std::string& name) const;
  std::string key() const { return method + " " + target; }
};

struct Answer {
  int status = 200;
  std::string body;
  bool hold = false;  // answered only after release() (at most 10 s)
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base() const;
  // One answer for the next request to `key` ("POST /oauth2/token").
  void once(const std::string& key, int status, const Json& body);
  void once_text(const std::string& key, Answer a);
  // The answer for `key` once its queued answers are used up.
  void always(const std::string& key, int status, const Json& body);
  // Lets held answers go.
  void release();

  std::vector<Seen> seen() const;
  std::vector<Seen> seen(const std::string& key) const;
  // Waits until `n` requests to `key` have come; their list (shorter on time-out).
  std::vector<Seen> wait_for(const std::string& key, std::size_t n, std::chrono::milliseconds limit = 5s);

 private:
  void serve();
  Answer pick(const std::string& key);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, Answer> standing_;
  std::vector<Seen> seen_;
  bool released_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace livetest
