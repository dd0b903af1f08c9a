/*
 * Runs coroutines on io_context worker threads and blocking jobs on a separate pool that grows on
 * demand. Tasks started with `spawn` each get a strand of their own; a std::exception that ends
 * one is logged instead of reaching a worker, and a cancellation passes silently. The pool is a
 * service of the context and shuts down with it. Its threads are detached and share its state by
 * pointer, so a job that overruns the shutdown wait still has valid state to return to.
 * `Runtime::shutdown` stops the context without draining it.
 */
#include "rt/runtime.h"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "rt/cpus.h"
#include "rt/logging.h"

namespace rt {

namespace detail {
void keep_forever(std::shared_ptr<void> kept) {
  static std::mutex mu;
  static auto* all = new std::vector<std::shared_ptr<void>>();  // never destroyed: see above
  std::lock_guard lk(mu);
  all->push_back(std::move(kept));
}
}  // namespace detail

BlockingPool::BlockingPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

BlockingPool::~BlockingPool() { shutdown(); }

unsigned BlockingPool::threads() const {
  std::lock_guard lk(st_->mu);
  return st_->threads;
}

void BlockingPool::enqueue(std::function<void()> job) {
  auto& st = *st_;
  std::unique_lock lk(st.mu);
  if (st.stopping) {
    return;  // dropped, as a stopped pool drops what waits
  }
  st.jobs.push_back(std::move(job));
  // Idle threads are compared with the whole queue, as a notified thread still counts as idle
  // until it wakes. With one idle thread and two jobs queued, 1 >= 2 is false and a thread is
  // added.
  if (st.idle >= st.jobs.size() || st.threads >= MAX_THREADS) {
    lk.unlock();
    st.wake.notify_one();
    return;
  }
  // Counted before it starts, so parallel callers keep to MAX_THREADS and a shutdown waits for it
  // too.
  ++st.threads;
  lk.unlock();
  try {
    std::thread([shared = st_] { work(shared); }).detach();
  } catch (const std::system_error& e) {
    lk.lock();
    --st.threads;
    const bool none = st.threads == 0;
    lk.unlock();
    qlog::error("quillmar::rt", "blocking pool: no new thread: {}", e.what());
    if (none) {
      throw;  // nobody would ever run the job
    }
    st.wake.notify_one();  // one of the others takes it when it is free
  }
}

void BlockingPool::work(std::shared_ptr<detail::PoolState> shared) {
  auto& st = *shared;
  std::unique_lock lk(st.mu);
  for (;;) {
    while (st.jobs.empty() && !st.stopping) {
      ++st.idle;
      const bool woken = st.wake.wait_for(lk, IDLE_END, [&] { return !st.jobs.empty() || st.stopping; });
      --st.idle;
      if (!woken) {
        break;
      }
    }
    if (st.jobs.empty() || st.stopping) {
      break;
    }
    auto job = std::move(st.jobs.front());
    st.jobs.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      qlog::error("quillmar::rt", "blocking pool: {}", e.what());
    }
    job = nullptr;  // what it holds goes before the lock is taken again
    lk.lock();
  }
  --st.threads;
  st.ended.notify_all();
}

void BlockingPool::shutdown() {
  auto& st = *st_;
  // Declared before the lock, so the dropped jobs are destroyed after it is released and their
  // destructors do not run under it.
  std::deque<std::function<void()>> dropped;
  std::unique_lock lk(st.mu);
  if (st.abandoned) {
    return;  // already given up on (the context's shutdown, then the destructor)
  }
  st.stopping = true;
  dropped.swap(st.jobs);
  st.wake.notify_all();
  if (!st.ended.wait_for(lk, SHUTDOWN_WAIT, [&] { return st.threads == 0; })) {
    st.abandoned = true;
    const unsigned left = st.threads;
    lk.unlock();
    qlog::warn("quillmar::rt", "blocking pool: {} job(s) still running {} s after the shutdown began; ending without them",
               left, SHUTDOWN_WAIT.count());
  }
}

BlockingPool& blocking_pool(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingPool>(ctx);
}

Runtime::Runtime(unsigned workers) {
  if (workers == 0) {
    workers = usable_cpus();
  }
  asio::use_service<BlockingPool>(io_);
  work_.emplace(io_.get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        // An exception from a handler leaves run(), which may be called again without a restart,
        // so the worker carries on.
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          qlog::error("quillmar::rt", "runtime worker: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  // The joins mean this must not run on a worker thread. A second call finds no threads left to
  // join.
  for (auto& t : threads_) {
    if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

Executor task_strand(const Executor& ex) {
  // Down to the executor under every strand, then a new strand of it.
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (const auto* s = ex.target<asio::strand<Executor>>()) {
    // A task spawned from a spawned task arrives with a strand already; without unwrapping, the
    // new task would be serialised with its parent.
    return task_strand(s->get_inner_executor());
  }
  return asio::make_strand(ex);
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

bool is_cancellation(std::exception_ptr ep) {
  if (!ep) {
    return false;
  }
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& e) {
    // The awaitable operators can throw this when both sides fail; the first failure decides.
    return is_cancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

void spawn(const Executor& ex, asio::awaitable<void> task, std::string name) {
  spawn_on(task_strand(ex), std::move(task), std::move(name));
}

void spawn_on(const Executor& strand, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(strand, std::move(task), [name = std::move(name)](std::exception_ptr ep) {
    if (!ep || is_cancellation(ep)) {
      return;
    }
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      qlog::warn("quillmar::rt", "task {} ended: {}", name, e.what());
    }
  });
}

JoinHandle spawn_joinable(const Executor& ex, asio::awaitable<void> task, std::string name) {
  auto [tx, rx] = oneshot<bool>();
  // Takes everything as parameters, which live in the coroutine's frame; the lambda object itself
  // is gone when this function returns.
  auto wrapped = [](asio::awaitable<void> t, OneshotSender<bool> done) -> asio::awaitable<void> {
    struct Finish {
      OneshotSender<bool>& d;
      // Runs on a return and on a throw alike, so a join does not hang on a task that failed.
      ~Finish() { d.send(true); }
    } finish{done};
    co_await std::move(t);
  };
  spawn(ex, wrapped(std::move(task), std::move(tx)), std::move(name));
  JoinHandle h;
  h.done_ = std::make_shared<OneshotReceiver<bool>>(std::move(rx));
  return h;
}

asio::awaitable<bool> JoinHandle::join(std::chrono::steady_clock::duration timeout) {
  if (!done_) {
    co_return true;
  }
  // The timeout cuts off only the waiting: the task runs on and can be joined again.
  auto r = co_await with_timeout(timeout, done_->recv());
  // A dropped sender (the task was destroyed with the runtime) counts as ended.
  co_return r.has_value();
}

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<void> a) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // `||` cancels the loser and waits for it to end, so the limit holds only for an `a` that
  // honours cancellation.
  auto r = co_await (std::move(a) || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

}  // namespace rt
