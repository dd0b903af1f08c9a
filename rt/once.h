#pragma once
// A process-wide one-time slot: the first `set` wins, later ones are ignored;
// readers see nothing until it is set.

#include <atomic>
#include <memory>
#include <mutex>

namespace rt {

template <class T>
class OnceSlot {
 public:
  // True when this call filled the slot.
  bool set(T v) {
    std::lock_guard lk(mu_);
    if (value_) {
      return false;
    }
    value_ = std::make_unique<T>(std::move(v));
    ready_.store(value_.get(), std::memory_order_release);
    return true;
  }
  const T* get() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::unique_ptr<T> value_;
  std::atomic<const T*> ready_{nullptr};
};

}  // namespace rt
