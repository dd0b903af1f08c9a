#include "rt/budget.h"

#include <algorithm>

#include "rt/runtime.h"

namespace rt {

struct ByteBudget::State {
  mutable std::mutex mu;
  std::size_t total;
  std::size_t out = 0;
  std::deque<std::shared_ptr<Notify>> waiting;  // in the order they came
  explicit State(std::size_t t) : total(t) {}

  // With `mu` held.
  bool fits(std::size_t bytes) const { return out == 0 || bytes <= total - std::min(total, out); }
  // Wakes the first waiter, which looks again whether it fits now.
  void wake_first(std::unique_lock<std::mutex>& lk) {
    std::shared_ptr<Notify> first = waiting.empty() ? nullptr : waiting.front();
    lk.unlock();
    if (first) {
      first->notify();
    }
  }
};

ByteBudget::ByteBudget(std::size_t total) : st_(std::make_shared<State>(total)) {}

std::size_t ByteBudget::out() const {
  std::lock_guard lk(st_->mu);
  return st_->out;
}

std::size_t ByteBudget::total() const { return st_->total; }

std::size_t ByteBudget::waiting() const {
  std::lock_guard lk(st_->mu);
  return st_->waiting.size();
}

Task<std::optional<ByteBudget::Grant>> ByteBudget::take(std::size_t bytes,
                                                        std::chrono::steady_clock::duration limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto st = st_;
  // Its place in the line, left however the take ends (a cancelled wait
  // included), so the one behind it is never stuck.
  struct Place {
    std::shared_ptr<State> st;
    std::shared_ptr<Notify> me = std::make_shared<Notify>();
    bool queued = false;
    void leave(std::unique_lock<std::mutex>& lk) {
      if (queued) {
        st->waiting.erase(std::find(st->waiting.begin(), st->waiting.end(), me));
        queued = false;
      }
      st->wake_first(lk);  // the next in line may fit now
    }
    ~Place() {
      if (queued) {
        std::unique_lock lk(st->mu);
        leave(lk);
      }
    }
  } place{st};
  for (;;) {
    {
      std::unique_lock lk(st->mu);
      const bool first = st->waiting.empty() || st->waiting.front() == place.me;
      if (first && st->fits(bytes)) {
        st->out += bytes;
        place.leave(lk);
        co_return Grant(nullptr, [st, bytes](const void*) {
          std::unique_lock lk(st->mu);
          st->out -= bytes;
          st->wake_first(lk);
        });
      }
      if (!place.queued) {
        st->waiting.push_back(place.me);
        place.queued = true;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    std::optional<bool> woken;
    if (now < deadline) {
      woken = co_await with_timeout(deadline - now, place.me->wait());
    }
    if (!woken || !*woken) {  // out of time, or the runtime is stopping
      std::unique_lock lk(st->mu);
      place.leave(lk);
      co_return std::nullopt;
    }
  }
}

}  // namespace rt
