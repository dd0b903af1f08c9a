#pragma once
// A few persistent threads that run the pieces of one picture side by side
// (JPEG stripes, downscale bands), so no thread is started per picture.
//
//   WorkerPool pool(8);
//   pool.run(bands, [&](std::size_t band, unsigned worker) { ... });  // returns when all ran

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace capture {

class WorkerPool {
 public:
  using Job = std::function<void(std::size_t job, unsigned worker)>;

  // Starts up to `threads` workers; fewer when the system refuses a thread.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The number of workers that did start.
  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  // Runs job(i, worker) for every i below `jobs` on the workers and waits for
  // all of them; rethrows the first exception a job threw. With no workers
  // the jobs run on the calling thread (as worker 0). One caller at a time.
  void run(std::size_t jobs, const Job& job);

 private:
  void work(unsigned index);

  std::mutex run_mu_;  // one run at a time
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const Job* job_ = nullptr;
  std::size_t jobs_ = 0;
  std::size_t next_ = 0;
  std::size_t finished_ = 0;
  std::uint64_t round_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace capture
