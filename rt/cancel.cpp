/*
 * Cancellation is a one-way flag in shared state, with a condition variable for blocked threads
 * and a list of Notify objects for suspended coroutines. The first cancel sets the flag and wakes
 * both kinds of waiter. Waiters check the flag under the mutex that cancel holds while setting it,
 * so no wake-up falls between check and wait.
 */
#include "rt/cancel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "rt/notify.h"

namespace rt {

struct CancelToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Notify>> waiters;
};

CancelToken::CancelToken() : st_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::vector<std::shared_ptr<Notify>> wake;
  {
    std::lock_guard lk(st_->mu);
    if (st_->cancelled.exchange(true)) {
      return;
    }
    // Taken out under the lock and notified after it, so a woken coroutine can lock `mu` to
    // unregister.
    wake.swap(st_->waiters);
  }
  st_->cv.notify_all();
  for (auto& n : wake) {
    n->notify();
  }
}

bool CancelToken::is_cancelled() const { return st_->cancelled.load(std::memory_order_acquire); }

bool CancelToken::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, d, [&] { return st_->cancelled.load(); });
}

asio::awaitable<void> CancelToken::wait_cancelled(std::shared_ptr<CancelToken::State> st) {
  auto me = std::make_shared<Notify>();
  {
    std::lock_guard lk(st->mu);
    if (st->cancelled.load()) {
      co_return;
    }
    st->waiters.push_back(me);
  }
  // Also runs when the wait throws; erasing finds nothing if cancel already took the list.
  struct Unregister {
    State& st;
    const std::shared_ptr<Notify>& me;
    ~Unregister() {
      std::lock_guard lk(st.mu);
      std::erase(st.waiters, me);
    }
  } unregister{*st, me};
  if (!co_await me->wait()) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

asio::awaitable<void> CancelToken::cancelled() const { return wait_cancelled(st_); }

}  // namespace rt
