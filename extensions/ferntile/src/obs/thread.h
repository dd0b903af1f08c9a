#pragma once
// The OBS thread: owns the connection to OBS Studio for the life of the
// program, serves the commands of its inbox and reconnects after failures.

#include <memory>

#include "obs/obs.h"

namespace ferntile::obs {

class Thread {
 public:
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  // Ends the thread at once, wherever it is (connecting, waiting, in a
  // request), and waits for it.
  ~Thread();

  // The inbox. The thread ends by itself once every sender is gone.
  Sender sender;

  // Whether the thread has ended.
  bool finished() const;

  // Lets the thread run on by itself for the rest of the process.
  void detach();

 private:
  struct Inner;
  friend Thread start_thread(Output out);
  explicit Thread(std::unique_ptr<Inner> inner, Sender tx);
  std::unique_ptr<Inner> inner_;
};

// Starts the thread with no settings and an empty status; it does nothing
// until the first `Config` arrives. Throws when the thread cannot start (the
// program cannot go on).
Thread start_thread(Output out);

}  // namespace ferntile::obs
