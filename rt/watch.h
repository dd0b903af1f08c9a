#pragma once
// Latest-value channel: one value with a version. Receivers see the value that
// was current when they subscribed as already seen, and wake on every later
// change; a slow receiver only ever sees the newest value. The sender knows how
// many receivers are alive (used as "does anybody watch?").

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "rt/notify.h"

namespace rt {

template <class T>
class Watch;

namespace detail {
template <class T>
struct WatchState {
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Notify>> waiters;  // one per live receiver
  explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(WatchReceiver&& o) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
      notify_ = std::move(o.notify_);
      seen_ = o.seen_;
    }
    return *this;
  }
  WatchReceiver(const WatchReceiver&) = delete;
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  ~WatchReceiver() { detach(); }

  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_mark() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  void mark_seen() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
  }
  bool has_changed() const {
    std::lock_guard lk(st_->mu);
    return st_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }
  std::uint64_t seen_version() const { return seen_; }

  // Waits until a value newer than the last one seen is there, without marking
  // it seen; safe to race against other waits with `||` (the loser loses
  // nothing). Returns false when the sender is gone and nothing newer came.
  asio::awaitable<bool> wait_changed() {
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        if (st_->version != seen_) {
          co_return true;
        }
        if (st_->closed) {
          co_return false;
        }
      }
      if (!co_await notify_->wait()) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  // Waits until the value changes after the last one seen, and marks it seen.
  // Returns false when the sender is gone and nothing newer came. Losing a
  // `||` race marks nothing.
  asio::awaitable<bool> changed() {
    for (bool woken = false;; woken = true) {
      // Woken as the other branch of a `||` won (its cancellation came after
      // the wake-up was on its way): the change stays unseen.
      if (woken && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      {
        std::lock_guard lk(st_->mu);
        if (st_->version != seen_) {
          seen_ = st_->version;
          co_return true;
        }
        if (st_->closed) {
          co_return false;
        }
      }
      if (!co_await notify_->wait()) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

 private:
  friend class Watch<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)), notify_(std::make_shared<Notify>()) {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    st_->waiters.push_back(notify_);
  }
  void detach() {
    if (!st_) {
      return;
    }
    std::lock_guard lk(st_->mu);
    auto& w = st_->waiters;
    w.erase(std::remove(w.begin(), w.end(), notify_), w.end());
  }

  std::shared_ptr<detail::WatchState<T>> st_;
  std::shared_ptr<Notify> notify_;
  std::uint64_t seen_ = 0;
};

// The sending side; it can be shared (copies share the channel). The channel is
// closed for receivers when `close()` is called.
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  void send(T v) {
    modify([&](T& cur) { cur = std::move(v); });
  }
  // Changes the value in place and notifies every receiver.
  template <class F>
  void modify(F&& f) {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lk(st_->mu);
      f(st_->value);
      ++st_->version;
      wake = st_->waiters;
    }
    for (auto& n : wake) {
      n->notify();
    }
  }
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lk(st_->mu);
    return st_->version;
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->waiters.size();
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_); }
  void close() {
    std::vector<std::shared_ptr<Notify>> wake;
    {
      std::lock_guard lk(st_->mu);
      st_->closed = true;
      wake = st_->waiters;
    }
    for (auto& n : wake) {
      n->notify();
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

}  // namespace rt
