#pragma once
// A one-permit notification: a `notify()` given while nobody waits is kept and
// wakes the next `wait()` at once. Callable from any thread; the wait is a
// coroutine and honours cancellation (so it can lose a `||` race cleanly).

#include <system_error>

#include "rt/asio.h"

namespace rt {

class Notify {
 public:
  Notify() : ch_(asio::system_executor(), 1) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify() { ch_.try_send(boost::system::error_code{}); }

  // Waits for a permit. Returns false only when the wait was cancelled.
  asio::awaitable<bool> wait() {
    auto [ec] = co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

 private:
  asio::experimental::basic_concurrent_channel<asio::any_io_executor, asio::experimental::channel_traits<>,
                                               void(boost::system::error_code)>
      ch_;
};

}  // namespace rt
