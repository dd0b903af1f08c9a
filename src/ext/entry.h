#pragma once
// Private to the extension host: one loaded extension, what discovery found
// and its run state behind a blocking lock, and the one owner of its process.
// The lock is held only for a few field changes and the queuing of finished
// lines, never across a wait of the runtime, and never together with another
// entry's lock. Only src/ext includes this header (the build refuses any other
// module that does): the routes and the transfer see `Extensions::list()`
// snapshots and call its operations.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ext/child.h"
#include "ext/ext.h"
#include "ext/manifest.h"
#include "rt/channel.h"
#include "rt/json.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"

namespace ext {

// How long a stopped process has to end after its input closed before it is
// killed with its group: after a disable, a close, a relaunch or an import,
// and at quit.
inline constexpr std::chrono::milliseconds STOP_LIMIT{10'000};
inline constexpr std::chrono::milliseconds QUIT_LIMIT{5'000};

// Where a run is: no process; a process reachable through its channel; a
// process whose input was closed and that is given its time to end.
enum class Phase { Stopped, Running, Stopping };

// A process `stop` took out of its run, until it has ended. Dropping it
// kills it at once, then its group.
struct Stopped {
  ChildHandle child;
  std::optional<job::Job> job;
  std::uint64_t generation = 0;  // the run state's, after the stop

  Stopped(ChildHandle c, std::optional<job::Job> j, std::uint64_t g)
      : child(std::move(c)), job(std::move(j)), generation(g) {}
  Stopped(Stopped&&) noexcept = default;
  Stopped& operator=(Stopped&&) noexcept = default;
  ~Stopped();
};

// Hands lines to one run's input queue without waiting. What a full or
// closed queue cannot take is dropped: said once when the drops begin and
// once, with their count, when they end (the extension has caught up with its
// queue, or the run ends), never once a line, so a peer that stops reading or
// reads slowly cannot flood the log.
class Drops {
 public:
  explicit Drops(std::string id = {}) : id_(std::move(id)) {}
  void push(const StdinTx& tx, std::string line);
  // The run's end: what was dropped and not said yet.
  void end();

 private:
  std::string id_;
  std::uint64_t count_ = 0;
};

// The run state of one extension.
struct Running {
  bool enabled = false;
  Phase phase = Phase::Stopped;
  std::optional<ChildHandle> child;
  std::optional<job::Job> job;
  // Present exactly while the phase is Running. Shared so that the stdout
  // reader can hold it weakly (it never keeps the queue open).
  std::shared_ptr<StdinTx> stdin;
  Drops drops;  // of this run's page messages and events
  // Counts the starts and stops: what a reader or a stop reports for an
  // older run finds a newer number here and changes nothing.
  std::uint64_t generation = 0;
  // Forwarded HTTP calls waiting for their "ext-api-response".
  std::map<std::uint64_t, rt::OneshotSender<rt::Json>> waiters;
  std::uint64_t last_req_id = 0;
  // Processes stopped and not seen to end yet (the exit-time stop ends
  // these too).
  std::vector<std::weak_ptr<Process>> stopping;
  // The run that ended by itself (its output or its process ended before
  // any stop of ours) and how its process ended, as far as known: what the
  // list shows until the next start or a disable.
  std::uint64_t ended_run = 0;
  struct End {
    std::optional<ExitStatus> status;
  };
  std::optional<End> ended;
};

// A value behind a blocking mutex: `auto r = entry.run.lock(); r->enabled`.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    explicit Guard(Guarded& g) : lk_(g.mu_), v_(&g.value_) {}
    T* operator->() const { return v_; }
    T& operator*() const { return *v_; }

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
  Guarded<Running> run;

  const std::string& id() const { return found.manifest.id; }
};

// The one stop path, called first by every start and by disable, close,
// import and quit: ends the current run. The generation moves on, the input
// queue and the waiting calls go, and the process (if any) is handed back to
// the caller, who lets it end in the background, waits for it, or drops it
// (killed at once); until it has ended the phase is Stopping and the process
// is in `stopping`. The caller holds the entry's lock (`r`).
std::optional<Stopped> stop(Running& r);

// Lets a stopped process end on the runtime: `limit` after its input closed
// it is killed, then its group; the phase becomes Stopped unless a new run
// began meanwhile. Without a runtime it is killed at once.
void end_in_background(const std::shared_ptr<Entry>& entry, Stopped stopped, std::chrono::milliseconds limit);

// The same, waited for: returns once the process has ended.
rt::Task<void> wait_ended(std::shared_ptr<Entry> entry, Stopped stopped, std::chrono::milliseconds limit);

// Queues one finished line on the run's input without waiting while it runs
// (page messages, events); what a full queue cannot take is dropped, and
// said once (Drops).
void push(Running& r, std::string line);

// The end of run `generation`'s process, however it came (`status` none when
// it could not be read). When it ended by itself the run is over (a program it
// started may still hold its output) and the list says how; in every case the
// hub hears of it, to let go of what the extension left pressed.
void process_ended(const std::shared_ptr<Entry>& entry, std::uint64_t generation, std::optional<ExitStatus> status,
                   const HubSender& to_hub);

// What the stdout reader of the run `generation` hands back besides the end
// of its stream (Extensions::closed): an "ext-api-response" line, which
// completes the call it names; nothing once that run was stopped.
void complete_api(Entry& entry, std::uint64_t generation, const rt::Json& msg);

}  // namespace ext
