/*
 * Turns protocol values into single JSON lines and numbers the outgoing API calls. The write lock
 * and the id lock are never held together, so a slow write does not keep another thread from
 * taking an id.
 */
#include "extensions/kit/channel.h"

#include <unistd.h>

#include "rt/files.h"

namespace kit {

namespace protocol = ext::protocol;

Channel::Writer Channel::to_stdout() {
  return [](const std::string& line) {
    std::string out;
    out.reserve(line.size() + 1);
    out += line;
    out += '\n';
    return rt::write_all(STDOUT_FILENO, out).ok();
  };
}

bool Channel::write_line(const Json& value) {
  const std::string line = rt::dump(value);
  std::lock_guard lk(write_mu_);
  return write_(line);
}

void Channel::ext_send(std::string_view to, Json payload) {
  (void)write_line(protocol::Send{std::string(to), std::move(payload)}.write());
}

std::uint64_t Channel::host_api(std::string_view method, std::string_view path, Json body, bool remember) {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(ids_mu_);
    id = ++last_id_;
    // Entered before the line goes out, so an answer read at once by another thread already finds
    // its id.
    if (remember) {
      pending_.insert(id);
    }
  }
  (void)write_line(protocol::Api{id, std::string(method), std::string(path), std::move(body)}.write());
  return id;
}

bool Channel::take_pending(const Json& req_id) {
  auto id = protocol::non_negative_integer(req_id);
  if (!id) {
    return false;
  }
  std::lock_guard lk(ids_mu_);
  // The id goes with its first answer; a repeated one gives false.
  return pending_.erase(*id) == 1;
}

bool Channel::write_api_response(const Json& req_id, int status, Json body) {
  return write_line(protocol::ExtApiResponse{req_id, status, std::move(body)}.write());
}

}  // namespace kit
