#pragma once
// Multi-producer queue between tasks and threads. `unbounded<T>()` never makes a
// sender wait; `bounded<T>(n)` holds at most n items, offers `try_send` and an
// awaitable `send` that waits for room (`bounded<T>(n, limit, weigh)` also at
// most `limit` units of weight); `budgeted<T>(limit, weigh)` never makes
// a sender wait either, but fails as a whole once more than `limit` units would
// wait in it. The queue closes for the receiver when the last sender is dropped
// (after the queued items), and for senders when the receiver is dropped.
// `recv` may race other waits through `||`: one that loses takes nothing.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/notify.h"

namespace rt {

enum class TrySend { Sent, Full, Closed };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  Notify item_ready;  // wakes the receiver
  std::condition_variable item_cv;  // wakes a receiver blocked on a plain thread
  Notify room_ready;  // wakes a waiting sender
  // Budgeted queues: what the queued items weigh together, and whether the
  // budget was passed (the queue is then empty and closed for good).
  std::size_t (*weigh)(const T&) = nullptr;
  std::size_t budget = 0;
  std::size_t weight = 0;
  bool overflowed = false;
  bool budget_closes = false;  // passing the budget fails the queue (budgeted) or only finds it full (bounded)
  std::function<void()> on_overflow;  // called once, by the sender that passed the budget
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  // With `mu` held: whether an item of weight `w` may wait beside those
  // waiting; an item alone always fits.
  bool fits(std::size_t w) const { return weigh == nullptr || weight == 0 || w <= budget - std::min(budget, weight); }
  // With `mu` held: takes the front item out.
  T pop_front() {
    T v = std::move(items.front());
    items.pop_front();
    if (weigh != nullptr) {
      weight -= weigh(v);
    }
    return v;
  }
};
}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::size_t (*weigh)(const T&) = nullptr,
                                               std::size_t budget = 0, bool budget_closes = false);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { add(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

  TrySend try_send(T v) const {
    if (!st_) {
      return TrySend::Closed;
    }
    std::deque<T> dropped;  // freed outside the lock
    bool failed = false;
    {
      std::lock_guard lk(st_->mu);
      if (!st_->receiver_alive || st_->overflowed) {
        return TrySend::Closed;
      }
      if (st_->items.size() >= st_->capacity) {
        return TrySend::Full;
      }
      if (st_->weigh != nullptr) {
        // One that would make more than the budget wait finds a bounded
        // queue full and fails a budgeted one.
        const std::size_t w = st_->weigh(v);
        if (!st_->fits(w) && !st_->budget_closes) {
          return TrySend::Full;
        }
        if (!st_->fits(w)) {  // budgeted: the whole queue fails
          st_->overflowed = true;
          failed = true;
          dropped.swap(st_->items);
          st_->weight = 0;
        } else {
          st_->weight += w;
        }
      }
      if (!st_->overflowed) {
        st_->items.push_back(std::move(v));
      }
    }
    if (failed) {
      st_->item_ready.notify();
      st_->item_cv.notify_all();
      if (st_->on_overflow) {
        st_->on_overflow();  // only the one sender that failed the queue gets here
      }
      return TrySend::Closed;
    }
    st_->item_ready.notify();
    st_->item_cv.notify_all();
    return TrySend::Sent;
  }

  // For unbounded queues: queues the item; false when the receiver is gone.
  bool send_now(T v) const { return try_send(std::move(v)) == TrySend::Sent; }

  // Waits while the queue is full; false when the receiver is gone.
  asio::awaitable<bool> send(T v) const {
    for (;;) {
      if (!st_) {
        co_return false;
      }
      {
        std::unique_lock lk(st_->mu);
        if (!st_->receiver_alive) {
          lk.unlock();
          st_->room_ready.notify();  // pass the wake-up on to any other waiting sender
          co_return false;
        }
        const std::size_t w = st_->weigh != nullptr ? st_->weigh(v) : 0;
        if (st_->items.size() < st_->capacity && st_->fits(w)) {
          st_->weight += w;
          st_->items.push_back(std::move(v));
          break;
        }
      }
      if (!co_await st_->room_ready.wait()) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    st_->item_ready.notify();
    st_->item_cv.notify_all();
    co_return true;
  }

  bool is_closed() const {
    if (!st_) {
      return true;
    }
    std::lock_guard lk(st_->mu);
    return !st_->receiver_alive;
  }
  // How many items wait in the queue.
  std::size_t queued() const {
    if (!st_) {
      return 0;
    }
    std::lock_guard lk(st_->mu);
    return st_->items.size();
  }
  // Whether two senders feed the same queue.
  bool same_channel(const Sender& o) const { return st_ == o.st_; }

  void reset() {
    release();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t, std::size_t (*)(const U&), std::size_t, bool);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { add(); }
  void add() {
    if (st_) {
      std::lock_guard lk(st_->mu);
      ++st_->senders;
    }
  }
  void release() {
    if (!st_) {
      return;
    }
    bool last;
    {
      std::lock_guard lk(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) {
      st_->item_ready.notify();
    st_->item_cv.notify_all();
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return st_ != nullptr; }

  // The next item, or nothing once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv_inner()) {
        co_return std::move(*v);
      }
      if (closed_and_empty()) {
        co_return std::nullopt;
      }
      if (!co_await st_->item_ready.wait()) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      // Woken as the other branch of a `||` won: its cancellation came after
      // the wake-up was on its way, and what this took would be thrown away.
      // The item stays for the next receive.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  std::optional<T> try_recv() { return try_recv_inner(); }

  // For plain threads: waits up to `timeout` for an item. `closed` tells the
  // caller that every sender is gone and nothing is left.
  std::optional<T> recv_for(std::chrono::nanoseconds timeout, bool* closed = nullptr) {
    std::optional<T> out;
    {
      std::unique_lock lk(st_->mu);
      st_->item_cv.wait_for(lk, timeout,
                            [&] { return !st_->items.empty() || st_->senders == 0 || st_->overflowed; });
      if (!st_->items.empty()) {
        out.emplace(st_->pop_front());
      }
      if (closed != nullptr) {
        *closed = st_->items.empty() && (st_->senders == 0 || st_->overflowed) && !out;
      }
    }
    if (out) {
      st_->room_ready.notify();
    }
    return out;
  }

  bool closed_and_empty() const {
    std::lock_guard lk(st_->mu);
    return st_->items.empty() && (st_->senders == 0 || st_->overflowed);
  }

  // Whether a budgeted queue failed because too much was waiting in it.
  bool overflowed() const {
    std::lock_guard lk(st_->mu);
    return st_->overflowed;
  }
  // Before the first send only.
  void set_overflow_handler(std::function<void()> f) { st_->on_overflow = std::move(f); }

  // Stops accepting items; senders see the queue closed.
  void close() {
    if (!st_) {
      return;
    }
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      st_->items.clear();
      st_->weight = 0;
    }
    st_->room_ready.notify();
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t, std::size_t (*)(const U&), std::size_t, bool);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::optional<T> try_recv_inner() {
    std::optional<T> out;
    {
      std::lock_guard lk(st_->mu);
      if (st_->items.empty()) {
        return std::nullopt;
      }
      out.emplace(st_->pop_front());
    }
    st_->room_ready.notify();
    return out;
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::size_t (*weigh)(const T&),
                                               std::size_t budget, bool budget_closes) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  st->weigh = weigh;
  st->budget = budget;
  st->budget_closes = budget_closes;
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make_channel<T>(capacity);
}

// A bounded queue that also holds at most `budget` units by `weigh` (one item
// alone always fits): an item that would pass either bound waits in `send`
// and finds the queue full in `try_send`.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity, std::size_t budget, std::size_t (*weigh)(const T&)) {
  return make_channel<T>(capacity, weigh, budget);
}

// An unbounded queue (senders use `send_now`) that fails once the items
// waiting in it would weigh more than `budget` together: the waiting items are
// dropped, every sender sees it closed, the receiver gets nothing more
// (`overflowed()` tells it why) and `on_overflow` runs once, on the sending
// thread (a receiver busy with an earlier item learns of it there). One item
// alone always fits.
template <class T>
std::pair<Sender<T>, Receiver<T>> budgeted(std::size_t budget, std::size_t (*weigh)(const T&),
                                           std::function<void()> on_overflow = {}) {
  auto pair = make_channel<T>(std::numeric_limits<std::size_t>::max(), weigh, budget, true);
  pair.second.set_overflow_handler(std::move(on_overflow));
  return pair;
}

}  // namespace rt
