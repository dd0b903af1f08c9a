#include "actions/volume.h"

#include <chrono>
#include <thread>

namespace ferntile::volume {

namespace {

// Until the output volume is built the thread takes its messages and does
// nothing with them.
void run(rt::Receiver<Message> inbox) {
  for (;;) {
    bool closed = false;
    (void)inbox.recv_for(std::chrono::hours(1), &closed);
    if (closed) {
      return;
    }
  }
}

}  // namespace

Sender start() {
  auto [tx, rx] = rt::unbounded<Message>();
  std::thread([rx = std::move(rx)]() mutable { run(std::move(rx)); }).detach();
  return tx;
}

}  // namespace ferntile::volume
