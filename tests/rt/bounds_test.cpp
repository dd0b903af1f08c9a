// Tasks that never wait for the task that started them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "rt/runtime.h"

using namespace std::chrono_literals;

// A task started from another runs beside it: before, its strand was made
// from the starter's, so every connection took turns with the server's task.
TEST(Runtime, ATaskStartedFromATaskRunsWhileItsStarterIsBusy) {
  rt::Runtime runtime(2);
  bool ran_beside = runtime.block_on([]() -> rt::Task<bool> {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    rt::spawn(co_await asio::this_coro::executor, [](auto f) -> rt::Task<void> {
      f->store(true);
      co_return;
    }(flag));
    // Busy without giving its turn away, as a long parse would be.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!flag->load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    co_return flag->load();
  }());
  EXPECT_TRUE(ran_beside);
}
