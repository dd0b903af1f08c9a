#pragma once
// One loaded extension: what discovery found and its run state behind a
// blocking lock. The lock is held only for a few field changes and the
// queuing of finished lines, never across a wait of the runtime, and never
// together with another entry's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ext/child.h"
#include "ext/manifest.h"
#include "rt/channel.h"
#include "rt/json.h"
#include "rt/oneshot.h"

namespace ext {

// Lines for an extension's standard input (finished JSON text, no "\n").
using StdinTx = rt::Sender<std::string>;
using StdinRx = rt::Receiver<std::string>;
inline constexpr std::size_t STDIN_QUEUE_LINES = 256;

// The run state of one extension.
struct Running {
  bool enabled = false;
  std::optional<ChildHandle> child;
  std::optional<job::Job> job;
  // Present exactly while the extension counts as connected. Shared so that
  // the stdout reader can hold it weakly (it never keeps the queue open).
  std::shared_ptr<StdinTx> stdin;
  std::uint64_t generation = 0;
  // Forwarded HTTP calls waiting for their "ext-api-response".
  std::map<std::uint64_t, rt::OneshotSender<rt::Json>> waiters;
  std::uint64_t last_req_id = 0;
  // Processes whose stop is still waiting for them to end (the exit-time
  // stop ends these too).
  std::vector<std::weak_ptr<Process>> stopping;
};

// A value behind a blocking mutex: `auto r = entry.running.lock(); r->enabled`.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    explicit Guard(Guarded& g) : lk_(g.mu_), v_(&g.value_) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }
    void unlock() { lk_.unlock(); }

   private:
    std::unique_lock<std::mutex> lk_;
    T* v_;
  };
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mu_;
  T value_;
};

struct Entry {
  manifest::Found found;
  Guarded<Running> running;

  const std::string& id() const { return found.manifest.id; }
};

}  // namespace ext
