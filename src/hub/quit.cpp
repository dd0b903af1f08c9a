#include <chrono>

#include "hub/hub.h"
#include "hub/protocol/protocol.h"
#include "rt/runtime.h"

namespace hub {

rt::Task<void> Hub::tell_quit(std::chrono::milliseconds limit) {
  auto phones = phone_count.subscribe();
  {
    auto st = co_await state.lock();
    auto text = shared_text(protocol::StreamStopped{std::string(protocol::StreamStopped::QUIT)}.write());
    for (const auto& [id, tx] : st->clients) {
      send_text(tx, text);
      tx.send_now(WsMessage{});  // the close, written after the message
    }
  }
  // A phone is gone once its page answered the close (or its connection
  // ended): nothing queued for it is lost when the server stops.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (phones.borrow_and_mark() > 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      break;
    }
    (void)co_await rt::with_timeout(left, phones.changed());
  }
}

}  // namespace hub
