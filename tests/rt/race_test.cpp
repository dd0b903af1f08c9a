// Races between the branches of `||` waits on a runtime with many workers:
// a notification or cancellation lands while the wait is being given up.
// Meant to be run under AddressSanitizer, where a use-after-free shows.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/watch.h"

using namespace std::chrono_literals;

namespace {

constexpr unsigned WORKERS = 8;
constexpr int TASKS = 32;

// Runs `body(task_index, round, io)` in TASKS concurrent tasks, `rounds`
// times each, on an 8-worker runtime, and waits for all of them. `io` is the
// runtime's own executor, not a strand: what runs there (the notifications)
// runs on any worker, beside the waiting task.
template <class Body>
void race(Body body, int rounds = 300) {
  rt::Runtime runtime(WORKERS);
  std::atomic<int> finished{0};
  rt::Executor io = runtime.executor();
  bool all = runtime.block_on([&]() -> rt::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::JoinHandle> tasks;
    for (int i = 0; i < TASKS; ++i) {
      tasks.push_back(rt::spawn_joinable(ex, [](Body& b, int i, int rounds, rt::Executor io, std::atomic<int>& fin) -> rt::Task<void> {
        for (int r = 0; r < rounds; ++r) {
          co_await b(i, r, io);
        }
        fin.fetch_add(1);
      }(body, i, rounds, io, finished)));
    }
    bool ok = true;
    for (auto& t : tasks) {
      ok = co_await t.join(120s) && ok;
    }
    co_return ok;
  }());
  EXPECT_TRUE(all);
  EXPECT_EQ(finished.load(), TASKS);
}

std::chrono::microseconds jitter(int i, int r) {
  return std::chrono::microseconds((i * 7919 + r * 104729) % 40);
}

}  // namespace

TEST(Race, NotifyAgainstATimeOut) {
  race([](int i, int r, rt::Executor io) -> rt::Task<void> {
    auto n = std::make_shared<rt::Notify>();
    asio::steady_timer kick(io, jitter(i, r));
    kick.async_wait([n](boost::system::error_code) { n->notify(); });
    co_await rt::with_timeout(jitter(r, i), n->wait());
  });
}

TEST(Race, CancelTokenFromAnotherWorker) {
  race([](int i, int r, rt::Executor io) -> rt::Task<void> {
    rt::CancelToken token;
    asio::steady_timer kick(io, jitter(i, r));
    kick.async_wait([token](boost::system::error_code) { token.cancel(); });
    co_await rt::with_timeout(jitter(r, i), token.cancelled());
  });
}

TEST(Race, WatchAndChannelAgainstEachOther) {
  race([](int i, int r, rt::Executor io) -> rt::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    rt::Watch<int> w(0);
    auto seen = w.subscribe();
    auto [tx, rx] = rt::unbounded<int>();
    asio::steady_timer a(io, jitter(i, r));
    asio::steady_timer b(io, jitter(r, i));
    a.async_wait([w](boost::system::error_code) mutable { w.send(1); });
    b.async_wait([tx = std::move(tx)](boost::system::error_code) { tx.send_now(1); });
    co_await (seen.wait_changed() || rx.recv());
  });
}

// A time-out on a task of another executor, reaching it as it ends. (Not
// `with_timeout(d, co_spawn(other, ..., use_awaitable))`: in Boost 1.81 that
// cancellation is posted to the other executor with a pointer the waiter frees
// when it resumes.)
TEST(Race, JoinATaskOfAnotherExecutorWithATimeOut) {
  race([](int i, int r, rt::Executor io) -> rt::Task<void> {
    auto other = asio::make_strand(io);
    auto inner = [](std::chrono::microseconds d) -> rt::Task<void> { co_await rt::sleep(d); };
    co_await rt::spawn_joinable(other, inner(jitter(i, r))).join(jitter(r, i));
  });
}
