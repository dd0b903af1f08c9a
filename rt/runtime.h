#pragma once
// The asynchronous runtime: one io_context run by a worker per processor, and a
// separate pool for blocking work reached through `run_blocking`. Blocking work
// never runs on the io threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "rt/asio.h"
#include "rt/oneshot.h"

namespace rt {

namespace detail {
// What the blocking pool's threads share with it. They hold it themselves: a
// shutdown that stops waiting for a stuck job leaves its thread running after
// the pool is gone.
struct PoolState {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::function<void()>> jobs;
  unsigned threads = 0;
  unsigned idle = 0;
  bool stopping = false;
  // The shutdown gave up waiting: the runtime is gone, and a job that ends
  // now has nobody to hand its result to.
  bool abandoned = false;
};
}  // namespace detail

// The blocking pool, kept as a service of the io_context so any coroutine can
// find it from its own executor. Its threads are made when work needs them
// (up to 64 at once) and end after a while without work, so an idle program
// keeps none.
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;
  static constexpr unsigned MAX_THREADS = 64;
  static constexpr std::chrono::seconds IDLE_END{10};
  // How long a shutdown waits for the jobs still running (a call into a
  // display server that went away, a file that never answers) before the
  // runtime ends without them.
  static constexpr std::chrono::seconds SHUTDOWN_WAIT{2};

  explicit BlockingPool(asio::execution_context& ctx);
  ~BlockingPool() override;

  // Runs `job` on an idle thread, else on a new one, else (all 64 busy) on
  // the first to finish. Jobs still waiting at shutdown are dropped unrun.
  template <class F>
  void post(F job) {
    auto shared = std::make_shared<F>(std::move(job));
    enqueue([shared] { (*shared)(); });
  }
  // Threads alive now (idle ones included).
  unsigned threads() const;
  // For the jobs: what they hand their result over through.
  const std::shared_ptr<detail::PoolState>& state() const { return st_; }
  void shutdown() override;

 private:
  void enqueue(std::function<void()> job);
  static void work(std::shared_ptr<detail::PoolState> st);
  std::shared_ptr<detail::PoolState> st_ = std::make_shared<detail::PoolState>();
};

namespace detail {
// Keeps what must be neither run nor destroyed until the process ends.
void keep_forever(std::shared_ptr<void> kept);

// Resumes the waiting coroutine with a finished job's result, unless the
// pool's shutdown gave up on the job: its runtime is gone, and the waiter is
// then neither resumed nor destroyed (either would touch that runtime).
template <class Handler, class... Values>
void deliver(PoolState& st, Handler h, Values... v) {
  std::lock_guard lk(st.mu);
  if (st.abandoned) {
    keep_forever(std::make_shared<Handler>(std::move(h)));
    return;
  }
  auto hex = asio::get_associated_executor(h);
  asio::dispatch(hex, [h = std::move(h), ... v = std::move(v)]() mutable { std::move(h)(std::move(v)...); });
}
}  // namespace detail

BlockingPool& blocking_pool(const Executor& ex);

// Every task runs on a strand of its own, made from the execution context
// under `ex`, never from `ex` itself: a strand made from a strand runs one step
// at a time with it, so tasks started from one task (every connection from the
// server's) would all share that task's turn. The branches of a `||` wait
// inherit the task's strand: they never run at once, so the cancellation one
// branch's end sends the other can't race with that branch on another worker.
Executor task_strand(const Executor& ex);

class Runtime {
 public:
  // `workers` 0 means one per processor the program may use (usable_cpus).
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  Executor executor() { return io_.get_executor(); }

  // Runs `main` on the runtime (on a strand of its own, like every task) and
  // blocks the calling thread until it is done; rethrows what it threw.
  template <class T>
  T block_on(asio::awaitable<T> main) {
    // Shared: the handler may still be inside set_value when get() returns.
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    asio::co_spawn(task_strand(executor()), std::move(main), [done](std::exception_ptr ep, auto... v) {
      if (ep) {
        done->set_exception(ep);
      } else {
        done->set_value(std::move(v)...);
      }
    });
    return fut.get();
  }

  // Stops the workers; tasks still alive are dropped.
  void shutdown();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

namespace detail {
template <class R>
struct Boxed {
  std::optional<R> v;
};
template <>
struct Boxed<void> {};
}  // namespace detail

// Runs `f` on the blocking pool of the calling coroutine's runtime and resumes
// with its result (or rethrows its exception).
template <class F>
auto run_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  auto& pool = blocking_pool(ex);
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&pool, f = std::move(f)](auto handler) mutable {
          pool.post([st = pool.state(), f = std::move(f), h = std::move(handler)]() mutable {
            std::exception_ptr ep;
            try {
              f();
            } catch (...) {
              ep = std::current_exception();
            }
            detail::deliver(*st, std::move(h), ep);
          });
        },
        asio::use_awaitable);
    co_return;
  } else {
    auto box = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, detail::Boxed<R>)>(
        [&pool, f = std::move(f)](auto handler) mutable {
          pool.post([st = pool.state(), f = std::move(f), h = std::move(handler)]() mutable {
            std::exception_ptr ep;
            detail::Boxed<R> out;
            try {
              out.v.emplace(f());
            } catch (...) {
              ep = std::current_exception();
            }
            detail::deliver(*st, std::move(h), ep, std::move(out));
          });
        },
        asio::use_awaitable);
    co_return std::move(*box.v);
  }
}

// Texts from this length on are parsed and written on the blocking pool;
// below it the hop to another thread costs more than the work.
inline constexpr std::size_t HEAVY_TEXT = 64 * 1024;

// Runs `f`, which works through about `bytes` of text, on the blocking pool
// when that is HEAVY_TEXT or more, else at once on the calling task.
template <class F>
auto run_sized(std::size_t bytes, F f) -> asio::awaitable<std::invoke_result_t<F>> {
  if (bytes >= HEAVY_TEXT) {
    co_return co_await run_blocking(std::move(f));
  }
  co_return f();
}

// Sleeps on the calling coroutine's executor.
asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

// Whether an exception is only the task's cancellation: operation_aborted, or
// the `multiple_exceptions` a `||` throws when both its branches were
// cancelled at once (as when the whole wait is).
bool is_cancellation(std::exception_ptr ep);

// Starts a task that nobody waits for, on a strand of its own (task_strand);
// an exception it lets escape is logged.
void spawn(const Executor& ex, asio::awaitable<void> task, std::string name = {});
// The same on `strand` itself: for tasks that must take turns with others on
// it, such as a socket's reader and writer.
void spawn_on(const Executor& strand, asio::awaitable<void> task, std::string name = {});

// A task that can be waited for. Waiting on a task through `join` rather than
// `co_await co_spawn(other, ..., use_awaitable)`: in Boost 1.81 cancelling the
// latter as the task ends on another executor uses a freed signal.
class JoinHandle {
 public:
  JoinHandle() = default;
  // Waits until the task has ended; false after `timeout` (the task goes on).
  asio::awaitable<bool> join(std::chrono::steady_clock::duration timeout);
  explicit operator bool() const { return done_ != nullptr; }

 private:
  friend JoinHandle spawn_joinable(const Executor&, asio::awaitable<void>, std::string);
  std::shared_ptr<OneshotReceiver<bool>> done_;
};

JoinHandle spawn_joinable(const Executor& ex, asio::awaitable<void> task, std::string name = {});

// Runs `a` with a time limit; nothing when the limit passed first (`a` is then
// cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<T> a) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(a) || t.async_wait(asio::use_awaitable));
  if (r.index() == 0) {
    co_return std::move(std::get<0>(r));
  }
  co_return std::nullopt;
}

// Same for a task without a value: true when it finished in time.
asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<void> a);

}  // namespace rt
