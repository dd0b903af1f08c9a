#pragma once
// A count changed from any thread or coroutine that a plain thread can wait
// on (the hub's live connections: a shutdown, or a test, waits for the last
// one to end). Its calls mirror std::atomic's, so it drops in for one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace rt {

class Counter {
 public:
  std::size_t fetch_add(std::size_t n, std::memory_order = std::memory_order_seq_cst) {
    std::lock_guard lk(mu_);
    auto old = n_;
    n_ += n;
    changed_.notify_all();
    return old;
  }
  std::size_t fetch_sub(std::size_t n, std::memory_order = std::memory_order_seq_cst) {
    std::lock_guard lk(mu_);
    auto old = n_;
    n_ -= n;
    changed_.notify_all();
    return old;
  }
  std::size_t load(std::memory_order = std::memory_order_seq_cst) const {
    std::lock_guard lk(mu_);
    return n_;
  }
  // Waits until the count is `value`; false when it is not after `limit`.
  bool wait_for(std::size_t value, std::chrono::steady_clock::duration limit) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return n_ == value; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::size_t n_ = 0;
};

}  // namespace rt
