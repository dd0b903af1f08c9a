#include "rt/runtime.h"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "rt/logging.h"

namespace rt {

namespace {
unsigned blocking_threads() { return 64; }
}  // namespace

BlockingPool::BlockingPool(asio::execution_context& ctx)
    : asio::execution_context::service(ctx), pool_(blocking_threads()) {}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::shutdown() {
  pool_.stop();
  pool_.join();
}

BlockingPool& blocking_pool(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::use_service<BlockingPool>(ctx);
}

Runtime::Runtime(unsigned workers) {
  if (workers == 0) {
    workers = std::max(1u, std::thread::hardware_concurrency());
  }
  asio::use_service<BlockingPool>(io_);
  work_.emplace(io_.get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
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
  auto wrapped = [](asio::awaitable<void> t, OneshotSender<bool> done) -> asio::awaitable<void> {
    struct Finish {
      OneshotSender<bool>& d;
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
  auto r = co_await with_timeout(timeout, done_->recv());
  // A dropped sender (the task was destroyed with the runtime) counts as ended.
  co_return r.has_value();
}

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<void> a) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(a) || t.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

}  // namespace rt
