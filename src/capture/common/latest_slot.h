#pragma once
// The mailbox between a grab thread and its session task, or its encoder
// thread: one value, the newest wins, so a taker that falls behind never makes
// values pile up. `put` never blocks; a notification given while nobody waits
// is kept.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/asio.h"
#include "rt/notify.h"

namespace capture {

template <class T>
class LatestSlot {
 public:
  // Replaces the content (an unread older value is dropped) and wakes the
  // taker; false (and dropped) once the slot is closed.
  bool put(T v) {
    return put(std::move(v), [](T&, const T&) {});
  }
  // The same; `merge(v, older)` runs first when an unread older value is
  // replaced, so that `v` can take over what the older one carried.
  template <class Merge>
  bool put(T v, Merge merge) {
    std::optional<T> old;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        return false;
      }
      if (slot_) {
        merge(v, *slot_);
      }
      old = std::exchange(slot_, std::optional<T>(std::move(v)));
    }
    notify_.notify();
    cv_.notify_all();
    return true;
  }

  // For plain threads: waits up to `limit` for a value and takes it. Nothing
  // when none came in time or the slot is closed (`closed()` tells which).
  std::optional<T> take_for(std::chrono::nanoseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return slot_.has_value() || closed_; });
    if (closed_) {
      return std::nullopt;
    }
    return std::exchange(slot_, std::nullopt);
  }

  // No more values: what is in the slot goes, and a taker's wait ends.
  void close() {
    std::optional<T> old;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      old = std::exchange(slot_, std::nullopt);
    }
    notify_.notify();
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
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
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
  rt::Notify notify_;
};

}  // namespace capture
