#include "obs/obs.h"

#include <chrono>
#include <thread>

#include "output.h"

namespace ferntile::obs {

namespace {

// Until the client is built, every page call is answered at once with 503 and
// the other commands are dropped.
void run(rt::Receiver<Command> inbox) {
  for (;;) {
    bool closed = false;
    auto cmd = inbox.recv_for(std::chrono::hours(1), &closed);
    if (closed) {
      return;
    }
    if (!cmd) {
      continue;
    }
    if (auto* api = std::get_if<Api>(&*cmd)) {
      write_api_response(api->req_id, 503, Json{{"error", "まだ使えません"}});
    }
  }
}

}  // namespace

Sender start() {
  auto [tx, rx] = rt::unbounded<Command>();
  std::thread([rx = std::move(rx)]() mutable { run(std::move(rx)); }).detach();
  return tx;
}

}  // namespace ferntile::obs
