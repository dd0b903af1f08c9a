#pragma once
// FIFO asynchronous lock: waiters get the lock in the order they asked for it,
// and holding it across `co_await` is allowed. `AsyncLocked<T>` couples the lock
// with the data it guards.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/notify.h"

namespace rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_ != nullptr) {
        std::exchange(m_, nullptr)->release();
      }
    }
    bool owns() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // The lock if it is free right now.
  std::optional<Guard> try_lock();

 private:
  void release();

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Notify>> waiters_;
};

template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T* operator->() const { return data_; }
    T& operator*() const { return *data_; }
    void unlock() { g_.unlock(); }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard g, T* d) : g_(std::move(g)), data_(d) {}
    AsyncMutex::Guard g_;
    T* data_;
  };

  template <class... Args>
  explicit AsyncLocked(Args&&... args) : data_(std::forward<Args>(args)...) {}

  asio::awaitable<Guard> lock() {
    auto g = co_await mu_.lock();
    co_return Guard(std::move(g), &data_);
  }

 private:
  AsyncMutex mu_;
  T data_;
};

}  // namespace rt
