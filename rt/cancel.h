#pragma once
// Cancellation token shared by a task and the threads it starts. `cancel()` may
// be called from any thread; plain threads wait with `wait_for`, coroutines
// with `co_await cancelled()`.

#include <chrono>
#include <memory>

#include "rt/asio.h"

namespace rt {

class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool is_cancelled() const;

  // Blocks up to `d`; true when the token was (or becomes) cancelled.
  bool wait_for(std::chrono::nanoseconds d) const;

  // Completes once the token is cancelled.
  asio::awaitable<void> cancelled() const;

 private:
  struct State;
  // Holds the state itself: the frame may outlive the token it was started from.
  static asio::awaitable<void> wait_cancelled(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

}  // namespace rt
