/*
 * Jobs from any number of callers go into one queue and are run in order by one worker thread,
 * with a single mutex over the shared state. The worker takes a job, runs it unlocked and raises
 * `done`, while callers raise `queued`; comparing the two tells a waiter when its jobs have run.
 * The worker has its own reference to the state, so the state survives even when the destructor
 * gives up and detaches the thread.
 */
#include "input/injector.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "rt/logging.h"

namespace input {

namespace {
constexpr std::string_view TARGET = "quillmar::input";
}  // namespace

struct Injector::State {
  std::mutex mu;
  std::condition_variable wake;     // a job came, or the end
  std::condition_variable settled;  // the queue drained, or the thread ended
  std::deque<std::function<void()>> jobs;
  std::uint64_t queued = 0;  // jobs ever queued
  std::uint64_t done = 0;    // jobs run (or dropped at the end)
  bool stopping = false;
  bool finished = false;
  bool dropping = false;  // since the queue last drained
};

Injector::Injector() : st_(std::make_shared<State>()) {
  thread_ = std::thread([st = st_] { run(st); });
}

void Injector::run(const std::shared_ptr<State>& st) {
  pthread_setname_np(pthread_self(), "qm-input");
  std::unique_lock lk(st->mu);
  for (;;) {
    st->wake.wait(lk, [&] { return !st->jobs.empty() || st->stopping; });
    // `stopping` alone does not end the loop: jobs still queued are run first.
    if (st->jobs.empty()) {
      break;  // ending, and nothing is left
    }
    auto job = std::move(st->jobs.front());
    st->jobs.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      qlog::warn(TARGET, "input: injection failed: {}", e.what());
    }
    job = nullptr;  // what it captured goes outside the lock
    lk.lock();
    // Counted after a caught exception too; otherwise `wait_idle` would wait in vain for a job
    // that threw.
    ++st->done;
    if (st->jobs.empty()) {
      st->dropping = false;
    }
    st->settled.notify_all();
  }
  st->finished = true;
  st->settled.notify_all();
}

Injector::~Injector() {
  bool ended = false;
  {
    std::unique_lock lk(st_->mu);
    st_->stopping = true;
    st_->wake.notify_all();
    // Waiting releases the mutex, which the worker needs to finish its jobs and set `finished`.
    ended = st_->settled.wait_for(lk, STOP_LIMIT, [&] { return st_->finished; });
  }
  if (ended) {
    thread_.join();
  } else {
    qlog::warn(TARGET, "input: the display server did not take the last pointer events in time");
    thread_.detach();
  }
}

bool Injector::post(std::function<void()> job, bool always) {
  bool first_drop = false;
  {
    std::lock_guard lk(st_->mu);
    if (st_->stopping) {
      return false;
    }
    if (!always && st_->jobs.size() >= CAPACITY) {
      first_drop = !st_->dropping;
      st_->dropping = true;
    } else {
      st_->jobs.push_back(std::move(job));
      ++st_->queued;
      // A moved-from std::function may still test true, so it is cleared: a non-empty `job` below
      // means it was refused.
      job = nullptr;
    }
  }
  if (job) {
    if (first_drop) {
      qlog::warn(TARGET, "input: the display server is not keeping up; pointer events are dropped");
    }
    return false;
  }
  st_->wake.notify_one();
  return true;
}

bool Injector::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(st_->mu);
  // Fixed at the call: with 7 queued and 5 done it waits for `done` to reach 7, even if an eighth
  // job arrives.
  const std::uint64_t target = st_->queued;
  return st_->settled.wait_for(lk, limit, [&] { return st_->done >= target || st_->finished; });
}

}  // namespace input
