#include "rt/async_mutex.h"

#include <algorithm>

namespace rt {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto me = std::make_shared<Notify>();
  {
    std::lock_guard lk(mu_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(me);
  }
  // The releasing side hands the lock over directly by notifying us.
  bool granted = co_await me->wait();
  if (!granted) {
    bool handed_over;
    {
      std::lock_guard lk(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), me);
      handed_over = it == waiters_.end();
      if (!handed_over) {
        waiters_.erase(it);
      }
    }
    if (handed_over) {
      release();  // we were given the lock while being cancelled: pass it on
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (locked_) {
    return std::nullopt;
  }
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::release() {
  std::shared_ptr<Notify> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next->notify();
}

}  // namespace rt
