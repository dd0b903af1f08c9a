#pragma once
// One hub over the parts the server start-up gives it (virtual display,
// set-up, capture, WebRTC), on a runtime of its own and in a configuration
// folder of its own: the bed of the hub, hub-timer, "/ws" and media tests and
// of the benchmarks. Every wait is on an event and has its limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "capture/capture.h"
#include "hub/hub.h"
#include "rt/runtime.h"
#include "setup/setup.h"
#include "support/scoped_home.h"
#include "vdisplay/macos_backend/vdisplay.h"

namespace testsupport {

using namespace std::chrono_literals;

class HubBed {
 public:
  struct Options {
    std::uint32_t fps = 60;  // --vd-fps: the virtual display's and the hub's rate
    unsigned workers = 4;
    bool with_setup = true;  // a set-up object (built, not started)
    bool with_rtc = true;    // a WebRTC object (else the hub makes no peer)
    bool make_hub = true;    // `hub` made at once from the fields below
    hub::Switches switches{};
    hub::Seams seams = hub::Seams::real();
  };
  HubBed() : HubBed(Options{}) {}
  explicit HubBed(Options options);
  ~HubBed();
  HubBed(const HubBed&) = delete;
  HubBed& operator=(const HubBed&) = delete;

  // The parts as the server builds them, with these switches and seams (the
  // hub tests script the encoder probe and record what is injected).
  hub::HubParts parts(std::uint32_t fps, hub::Switches switches, hub::Seams seams);
  // Another hub over the same parts (`hub` stays as it is).
  std::shared_ptr<hub::Hub> make_hub(std::uint32_t fps, hub::Switches switches, hub::Seams seams);

  template <class T>
  T run(rt::Task<T> t) {
    return runtime.block_on(std::move(t));
  }
  template <class F>
  void with_state(F f) {
    run([](hub::Hub& h, F f) -> rt::Task<void> {
      auto st = co_await h.state.lock();
      f(*st);
    }(*hub, std::move(f)));
  }
  // A copy of the state without the connections' queues (a held queue would
  // keep its connection's writer alive).
  hub::HubState state();

  // Runs the set-up to its end; true when it ended ready (the virtual display,
  // or the mirror, exists then).
  bool make_ready(std::chrono::steady_clock::duration limit = 30s);
  // Waits until exactly `n` "/ws" sessions are live (reader and writer included).
  bool wait_connections(std::size_t n, std::chrono::steady_clock::duration limit = 10s);
  std::filesystem::path settings_file() const { return home.config_dir() / "settings.json"; }

  // Lets the sessions end on their own, then stops capture and the runtime
  // (a set-up attempt still running is waited for: it would act on the next
  // test's display). False when a session or the set-up did not end in time.
  // Idempotent; the destructor calls it.
  bool finish();

  const Options options;
  ScopedHome home;  // first: the key and the settings land in it
  rt::Runtime runtime;
  vdisplay::macos_backend::VDisplayHandle vd;
  capture::Capture capture;
  std::shared_ptr<setup::Setup> setup;
  std::shared_ptr<hub::Hub> hub;

 private:
  bool finished_ = false;
};

}  // namespace testsupport
