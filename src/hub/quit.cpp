#include <algorithm>
#include <chrono>

#include "hub/hub.h"
#include "hub/protocol/protocol.h"
#include "rt/runtime.h"

namespace hub {

namespace {

rt::Task<void> until_free(rt::AsyncMutex& mu) { (void)co_await mu.lock(); }

}  // namespace

rt::Task<void> Hub::tell_quit(std::chrono::milliseconds limit) {
  quitting.store(true);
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
  // A restart that took the capture lock before the flag was set ends before
  // the program stops capture.
  const auto left = deadline - std::chrono::steady_clock::now();
  (void)co_await rt::with_timeout(std::max<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)),
                                  until_free(capture_lock));
}

}  // namespace hub
