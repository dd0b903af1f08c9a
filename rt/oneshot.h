/*
 * Hands one value from a sender to a waiting coroutine through a state that both ends share and
 * that lives as long as either of them. The sender changes the state under its mutex and then
 * notifies; the receiver checks the state under the same mutex and waits if it finds nothing. Each
 * end leaves a flag when it is destroyed, so the sender can learn that nobody will read and the
 * receiver that nothing will come.
 */
#pragma once
// One-shot slot: one value from one sender to one waiter. When the sender is
// dropped without sending, the waiter fails at once instead of waiting.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/notify.h"

namespace rt {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Notify ready;
};
}  // namespace detail

template <class T>
class OneshotReceiver;
template <class T>
class OneshotSender;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      // The channel held so far loses its sender here, so its waiter must be told before the
      // pointer is replaced.
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; false when the waiter has gone away.
  bool send(T v) {
    if (!st_) {
      return false;
    }
    bool delivered;
    {
      std::lock_guard lk(st_->mu);
      delivered = !st_->receiver_gone;
      if (delivered) {
        st_->value.emplace(std::move(v));
      }
      st_->sender_gone = true;
    }
    // Notified after the lock is released, so the woken receiver does not run into it. If nobody
    // waits yet, Notify keeps the permit.
    st_->ready.notify();
    st_.reset();
    return delivered;
  }
  bool is_closed() const {
    if (!st_) {
      // Also the answer once send() has used up the sender.
      return true;
    }
    std::lock_guard lk(st_->mu);
    return st_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) {
      return;
    }
    {
      std::lock_guard lk(st_->mu);
      st_->sender_gone = true;
    }
    st_->ready.notify();
    st_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (st_) {
      std::lock_guard lk(st_->mu);
      st_->receiver_gone = true;
    }
  }

  // The value, or nothing when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lk(st_->mu);
        // Checked before sender_gone, because send() sets both: the other order would lose a
        // delivered value. A second recv() finds the value taken and returns nothing.
        if (st_->value) {
          std::optional<T> out = std::move(st_->value);
          st_->value.reset();
          co_return out;
        }
        if (st_->sender_gone) {
          co_return std::nullopt;
        }
      }
      if (!co_await st_->ready.wait()) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace rt
