#pragma once
// A one-permit notification: a `notify()` given while nobody waits is kept and
// wakes the next `wait()` at once. Callable from any thread; the wait is a
// coroutine and honours cancellation (so it can lose a `||` race cleanly).
//
// A woken waiter resumes through its own executor (its strand), never on the
// notifying thread. A wait still parked when its io_context shuts down is
// destroyed with that context, like any other pending operation of it; nothing
// is left behind that outlives the runtime and would touch it at exit.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/asio.h"

namespace rt {

namespace detail {

// A parked coroutine's completion, type-erased.
class NotifyWaiter {
 public:
  virtual ~NotifyWaiter() = default;
  // Resumes the waiter on its own executor with the outcome.
  virtual void post(bool notified) = 0;
};

// Holds work on the waiter's context, as any pending operation does, so a
// context run without a guard does not end under a parked wait.
template <class Handler>
class NotifyWaiterFor final : public NotifyWaiter {
  using Work = std::decay_t<typename asio::prefer_result<asio::associated_executor_t<Handler>,
                                                         asio::execution::outstanding_work_t::tracked_t>::type>;

 public:
  explicit NotifyWaiterFor(Handler h)
      : work_(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)),
        h_(std::move(h)) {}
  void post(bool notified) override {
    auto ex = asio::get_associated_executor(h_);
    asio::post(ex, [h = std::move(h_), notified]() mutable { std::move(h)(notified); });
  }

 private:
  Work work_;
  Handler h_;
};

// One pending wait. Whoever takes the waiter out (a notification, the
// cancellation, the context's shutdown, the Notify's end) decides its fate;
// the others find it empty.
struct NotifyWait {
  std::mutex mu;
  std::unique_ptr<NotifyWaiter> waiter;
  std::unique_ptr<NotifyWaiter> take() {
    std::lock_guard lk(mu);
    return std::move(waiter);
  }
  // Resumes the waiter unless someone took it first. The lock is held until
  // the waiter's handle is gone: a context shutting down meanwhile waits in
  // take() for it, so the handle's executor never outlives the context's
  // strands (a notifying thread races the runtime's end).
  bool resume(bool notified) {
    std::lock_guard lk(mu);
    if (!waiter) {
      return false;
    }
    waiter->post(notified);
    waiter.reset();
    return true;
  }
};

// Per execution context: the waits parked by its coroutines, destroyed when it
// shuts down (while its scheduler can still take what their frames post).
class NotifyService : public asio::execution_context::service {
 public:
  using key_type = NotifyService;
  static inline asio::execution_context::id id;
  explicit NotifyService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // False once the context is shutting down: the wait must not be parked.
  bool park(const std::shared_ptr<NotifyWait>& w) {
    std::lock_guard lk(mu_);
    if (stopped_) {
      return false;
    }
    if (parked_.size() >= prune_at_) {
      std::erase_if(parked_, [](const std::weak_ptr<NotifyWait>& p) { return p.expired(); });
      prune_at_ = std::max<std::size_t>(64, parked_.size() * 2);
    }
    parked_.push_back(w);
    return true;
  }

  void shutdown() override {
    std::vector<std::weak_ptr<NotifyWait>> all;
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      all.swap(parked_);
    }
    for (auto& p : all) {
      if (auto w = p.lock()) {
        w->take().reset();
      }
    }
  }

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<NotifyWait>> parked_;
  std::size_t prune_at_ = 64;
};

struct NotifyState {
  std::mutex mu;
  bool permit = false;
  std::deque<std::shared_ptr<NotifyWait>> waits;
};

// Removes a cancelled wait and resumes it with "not notified".
struct NotifyCancel {
  std::weak_ptr<NotifyState> st;
  std::weak_ptr<NotifyWait> wait;
  void operator()(asio::cancellation_type_t type) const {
    using ct = asio::cancellation_type;
    if ((type & (ct::terminal | ct::partial | ct::total)) == ct::none) {
      return;
    }
    auto w = wait.lock();
    if (!w) {
      return;
    }
    if (auto s = st.lock()) {
      std::lock_guard lk(s->mu);
      std::erase(s->waits, w);
    }
    w->resume(false);
  }
};

struct NotifyInitiate {
  std::shared_ptr<NotifyState> st;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    auto ex = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<NotifyWait>();
    w->waiter = std::make_unique<NotifyWaiterFor<H>>(std::forward<Handler>(handler));
    auto& svc = asio::use_service<NotifyService>(asio::query(ex, asio::execution::context));
    if (!svc.park(w)) {
      return;  // the context is going away: the waiter goes with it
    }
    // In place before anyone can complete the wait, so the slot is never
    // touched from another thread.
    if (slot.is_connected()) {
      slot.template emplace<NotifyCancel>(NotifyCancel{st, w});
    }
    std::unique_lock lk(st->mu);
    if (st->permit) {
      st->permit = false;
      lk.unlock();
      w->resume(true);
      return;
    }
    st->waits.push_back(std::move(w));
  }
};

}  // namespace detail

class Notify {
 public:
  Notify() : st_(std::make_shared<detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  // Waits still parked here are dropped with their coroutines.
  ~Notify() {
    std::deque<std::shared_ptr<detail::NotifyWait>> left;
    {
      std::lock_guard lk(st_->mu);
      left.swap(st_->waits);
    }
    for (auto& w : left) {
      w->take().reset();
    }
  }

  void notify() {
    for (;;) {
      std::shared_ptr<detail::NotifyWait> w;
      {
        std::lock_guard lk(st_->mu);
        if (st_->waits.empty()) {
          st_->permit = true;
          return;
        }
        w = std::move(st_->waits.front());
        st_->waits.pop_front();
      }
      // A wait already taken (cancelled, shut down) does not use the permit.
      if (w->resume(true)) {
        return;
      }
    }
  }

  // Waits for a permit. Returns false only when the wait was cancelled.
  asio::awaitable<bool> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(detail::NotifyInitiate{st_},
                                                                            asio::use_awaitable);
  }

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace rt
