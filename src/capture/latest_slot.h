#pragma once
// The mailbox between a grab thread and its session task: one value, the newest
// wins. `put` never blocks; a notification given while nobody waits is kept.

#include <mutex>
#include <optional>
#include <utility>

#include "rt/asio.h"
#include "rt/notify.h"

namespace capture {

template <class T>
class LatestSlot {
 public:
  // Replaces the content (an unread older value is dropped) and wakes the taker.
  void put(T v) {
    std::optional<T> old;
    {
      std::lock_guard lk(mu_);
      old = std::exchange(slot_, std::optional<T>(std::move(v)));
    }
    notify_.notify();
  }

  std::optional<T> try_take() {
    std::lock_guard lk(mu_);
    return std::exchange(slot_, std::nullopt);
  }

  // Waits for the next `put` (or one given since the last wait). The slot may
  // already be empty again when it returns: callers `try_take` after it.
  // False only when the wait was cancelled.
  // (Waiting and taking are apart so that a wait that loses a race against
  // another branch never takes a value with it.)
  asio::awaitable<bool> wait() { return notify_.wait(); }

 private:
  std::mutex mu_;
  std::optional<T> slot_;
  rt::Notify notify_;
};

}  // namespace capture
