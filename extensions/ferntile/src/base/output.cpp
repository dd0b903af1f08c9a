#include "base/output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

namespace ferntile {

namespace {

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

std::atomic<std::uint64_t> request_counter{0};

struct Pending {
  std::mutex mu;
  std::set<std::uint64_t> ids;
};
Pending& pending() {
  static Pending p;
  return p;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool write_line(const Json& value) {
  std::string line = rt::dump(value);
  line.push_back('\n');
  std::lock_guard lk(output_lock());
  return write_all(STDOUT_FILENO, line);
}

void ext_send(std::string_view to, Json payload) {
  write_line(Json{{"type", "ext-send"}, {"to", to}, {"payload", std::move(payload)}});
}

void send_toast(std::string_view to, std::string_view text) { ext_send(to, Json{{"kind", "toast"}, {"text", text}}); }

std::uint64_t host_api(std::string_view method, std::string_view path, Json body, bool remember) {
  std::uint64_t id = request_counter.fetch_add(1) + 1;
  if (remember) {
    std::lock_guard lk(pending().mu);
    pending().ids.insert(id);
  }
  write_line(Json{{"type", "api"}, {"reqId", id}, {"method", method}, {"path", path}, {"body", std::move(body)}});
  return id;
}

bool take_pending_request(std::uint64_t id) {
  std::lock_guard lk(pending().mu);
  return pending().ids.erase(id) == 1;
}

bool write_api_response(const Json& req_id, int status, Json body) {
  return write_line(Json{{"type", "ext-api-response"}, {"reqId", req_id}, {"status", status}, {"body", std::move(body)}});
}

void log_error(std::string_view text) {
  std::string line = "ferntile: ";
  line.append(text);
  line.push_back('\n');
  write_all(STDERR_FILENO, line);
}

}  // namespace ferntile
