/*
 * Hands the job numbers of one round to persistent threads through counters guarded by mu_. run()
 * publishes a job and advances round_, workers claim numbers from next_ and call the job unlocked,
 * and the one that finishes last wakes run(). A job that throws does not stop the round; the first
 * exception is kept until all jobs have finished.
 */
#include "capture/common/worker_pool.h"

#include <system_error>
#include <utility>

namespace capture {

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, i] { work(i); });
    } catch (const std::system_error&) {
      break;  // run with the workers we have
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    t.join();
  }
}

// A job must not call run() on the same pool: run_mu_ stays held until the round ends.
void WorkerPool::run(std::size_t jobs, const Job& job) {
  std::lock_guard one(run_mu_);
  if (jobs == 0) {
    return;
  }
  if (threads_.empty()) {
    for (std::size_t i = 0; i < jobs; ++i) {
      job(i, 0);
    }
    return;
  }
  std::unique_lock lk(mu_);
  job_ = &job;
  jobs_ = jobs;
  next_ = 0;
  finished_ = 0;
  failure_ = nullptr;
  ++round_;
  wake_.notify_all();
  done_.wait(lk, [&] { return finished_ == jobs_; });
  job_ = nullptr;
  if (failure_) {
    std::rethrow_exception(std::exchange(failure_, nullptr));
  }
}

void WorkerPool::work(unsigned index) {
  std::uint64_t seen = 0;
  std::unique_lock lk(mu_);
  for (;;) {
    // A worker that wakes after the others claimed every number keeps sleeping, so it never uses a
    // job_ that run() has cleared.
    wake_.wait(lk, [&] { return stopping_ || (round_ != seen && next_ < jobs_); });
    if (stopping_) {
      return;
    }
    seen = round_;
    while (next_ < jobs_) {
      std::size_t i = next_++;
      const Job* job = job_;
      lk.unlock();
      std::exception_ptr ep;
      try {
        (*job)(i, index);
      } catch (...) {
        ep = std::current_exception();
      }
      lk.lock();
      if (ep && !failure_) {
        failure_ = ep;
      }
      if (++finished_ == jobs_) {
        done_.notify_one();
      }
    }
  }
}

}  // namespace capture
