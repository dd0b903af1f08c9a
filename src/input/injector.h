#pragma once
// The one thread that turns pointer samples into desktop input. Samples from
// every phone (their "/ws" sessions and data-channel tasks) are queued here and
// injected one at a time, in the order queued: the button and pen-proximity
// state (`BUTTON_DOWN`, `PEN_IN_PROXIMITY`) change in step with the events
// posted, and a display server that is slow to answer holds up this thread
// only, never the io threads.
//
//   input::Injector injector;
//   injector.post([=] { input::macos_backend::inject(rect, sample); });

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace input {

class Injector {
 public:
  // Jobs waiting beyond this are dropped: the display server is not keeping up.
  static constexpr std::size_t CAPACITY = 1024;
  // How long the end waits for the jobs still queued.
  static constexpr std::chrono::seconds STOP_LIMIT{2};

  Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;
  // Runs what is queued (up to STOP_LIMIT), then ends the thread. A thread
  // stuck in a call to the display server is left behind: jobs own what they use.
  ~Injector();

  // Queues `job`; false when it was dropped (the queue is full, unless
  // `always`, or the injector is ending). A first drop after the queue last
  // drained is logged.
  bool post(std::function<void()> job, bool always = false);

  // Waits until every job queued before the call has run; false after `limit`.
  bool wait_idle(std::chrono::milliseconds limit);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace input
