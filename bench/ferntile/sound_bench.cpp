// A sound cell's "press" line until its stream is on the sink, watched with
// libpulse's subscription on a null sink of the benchmark's own; beside the
// same player started straight from here (the time the player itself needs
// to open its stream).
#include <benchmark/benchmark.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "base/child.h"
#include "ferntile_proc.h"
#include "files/media.h"
#include "pulse.h"
#include "files/sound.h"
#include "support/xserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// New and removed sink inputs as the server announces them.
class SinkInputWatch {
 public:
  // Callbacks are set before connecting, and connecting comes before the loop thread starts, so no
  // state change is missed and these calls need no mainloop lock. The constructor then blocks
  // until on_subscribed has run on the loop thread, at most 10 s, and ends the program if it has
  // not.
  SinkInputWatch() {
    loop_ = pa_threaded_mainloop_new();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "bench-ferntile");
    pa_context_set_state_callback(ctx_, &SinkInputWatch::on_state, this);
    pa_context_set_subscribe_callback(ctx_, &SinkInputWatch::on_event, this);
    pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
    pa_threaded_mainloop_start(loop_);
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return subscribed_; });
    if (!subscribed_) {
      std::fprintf(stderr, "no PulseAudio subscription\n");
      std::exit(1);
    }
  }
  // Stopping the loop joins its thread, so no callback can run while the context is torn down. The
  // loop is freed last because the context uses its API.
  ~SinkInputWatch() {
    pa_threaded_mainloop_stop(loop_);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_threaded_mainloop_free(loop_);
  }

  // Drops what earlier iterations left behind, so that wait() cannot return an old stream's time.
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  // When the next stream appeared (or removed, with `removed`).
  std::optional<Clock::time_point> wait(bool removed, std::chrono::milliseconds limit = 5s) {
    // The mutex is held from the search to the erase, except while the condition variable sleeps,
    // so on_event cannot change the deque in between.
    std::unique_lock lk(mu_);
    auto found = [&] {
      return std::find_if(events_.begin(), events_.end(), [&](const Event& e) { return e.removed == removed; });
    };
    if (!cv_.wait_for(lk, limit, [&] { return found() != events_.end(); })) {
      return std::nullopt;
    }
    auto it = found();
    auto at = it->at;
    // Everything up to and including the match goes: with [new, removed] queued, wait(true)
    // returns the second time and leaves the deque empty. Later events stay for the next call.
    events_.erase(events_.begin(), it + 1);
    return at;
  }

 private:
  struct Event {
    bool removed;
    Clock::time_point at;
  };
  static void on_state(pa_context* c, void* self) {
    auto* w = static_cast<SinkInputWatch*>(self);
    if (pa_context_get_state(c) == PA_CONTEXT_READY) {
      // Subscribing is possible only once the context is ready. The unref gives up just this
      // reference to the operation; its callback still comes.
      pa_operation_unref(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, &SinkInputWatch::on_subscribed, w));
    }
  }
  static void on_subscribed(pa_context*, int, void* self) {
    auto* w = static_cast<SinkInputWatch*>(self);
    std::lock_guard lk(w->mu_);
    w->subscribed_ = true;
    w->cv_.notify_all();
  }
  static void on_event(pa_context*, pa_subscription_event_type_t t, uint32_t, void* self) {
    // Taken before the lock, so waiting for the mutex does not add to the measured time.
    auto now = Clock::now();
    auto* w = static_cast<SinkInputWatch*>(self);
    // The event value also carries the facility bits, which the mask removes. Change events, such
    // as a new volume, are ignored.
    auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (type != PA_SUBSCRIPTION_EVENT_NEW && type != PA_SUBSCRIPTION_EVENT_REMOVE) {
      return;
    }
    std::lock_guard lk(w->mu_);
    w->events_.push_back({type == PA_SUBSCRIPTION_EVENT_REMOVE, now});
    w->cv_.notify_all();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::deque<Event> events_;
};

// Members are destroyed in reverse order: the watch disconnects first, then the ferntile goes, and
// the Pulse object they depend on goes last.
struct Bed {
  fttest::Pulse pulse;
  fttest::TempDir dir{"ft-bench-sound"};
  std::map<std::string, std::filesystem::path> files;  // "wav", "m4a" -> file
  std::unique_ptr<fttest::Ferntile> ft;
  std::unique_ptr<SinkInputWatch> watch;

  Bed() {
    for (auto env : pulse.env()) {
      setenv(env.first.c_str(), env.second.c_str(), 1);  // the watch and the direct players reach it too
    }
    ft = std::make_unique<fttest::Ferntile>(fttest::Options{.env = pulse.env()});
    fttest::Json cells = fttest::Json::object();
    for (std::string ext : {"wav", "m4a"}) {
      auto tmp = dir.path / ("tone." + ext);
      std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=5' " +
                        std::string(ext == "m4a" ? "-c:a aac " : "") + "'" + tmp.string() + "'";
      if (std::system(cmd.c_str()) != 0) std::exit(1);
      // The same name serves the copy in the sounds folder and the cell's path, so the two must
      // stay in step. The files are in place before the configuration is registered.
      auto name = ferntile::files::content_name(fttest::read_file(tmp), ext);
      files[ext] = ft->folder() / "sounds" / name;
      std::filesystem::copy_file(tmp, files[ext]);
      cells[ext] = {{"action", {{"kind", "sound"}, {"sound", "sounds/" + name}, {"mode", "toggle"}}}};
    }
    ft->register_with(fttest::config_with(cells));
    watch = std::make_unique<SinkInputWatch>();
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["median_ms"] = ms[ms.size() / 2];
    // With 50 samples the index is 50 * 95 / 100 = 47, the 48th smallest; the median above is
    // index 25.
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  }
}

void press(const std::string& cell) {
  bed().ft->from_phone("bench", {{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", cell}});
}

// Press until the stream is there, press again (toggle) until it is gone.
void BM_PressUntilStream(benchmark::State& state, std::string ext) {
  auto& b = bed();
  std::vector<double> ms;
  for (auto _ : state) {
    b.watch->clear();
    const auto t0 = Clock::now();
    press(ext);
    auto at = b.watch->wait(false);
    if (!at) {
      state.SkipWithError("no stream appeared");
      return;
    }
    // Uses the time stamped in the callback, so this thread's own wake-up is left out.
    ms.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
    state.PauseTiming();
    // The cell toggles, so the stream must be gone before the next iteration; otherwise its press
    // would stop a sound instead of starting one.
    press(ext);
    if (!b.watch->wait(true)) {
      state.SkipWithError("the stream did not go");
      return;
    }
    state.ResumeTiming();
  }
  report(state, std::move(ms));
}
BENCHMARK_CAPTURE(BM_PressUntilStream, wav_paplay, std::string("wav"))->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PressUntilStream, m4a_gst_play, std::string("m4a"))->Iterations(50)->Unit(benchmark::kMillisecond);

// The player the panel would run, started straight from here.
void BM_PlayerStraight(benchmark::State& state, std::string ext) {
  auto& b = bed();
  std::vector<double> ms;
  for (auto _ : state) {
    b.watch->clear();
    const auto t0 = Clock::now();
    // Gets its command from player_command with the file the cell plays, so the difference from
    // BM_PressUntilStream is the way through the panel.
    auto p = ferntile::child::spawn(ferntile::sound::player_command({b.files[ext], "toggle", 100}), {});
    if (!p) {
      state.SkipWithError("cannot start the player");
      return;
    }
    auto at = b.watch->wait(false);
    if (!at) {
      state.SkipWithError("no stream appeared");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
    state.PauseTiming();
    p->kill_and_wait();
    // Waits up to 5 s for the removal, keeping one player's stream from overlapping the next; a
    // timeout here does not fail the run.
    b.watch->wait(true);
    state.ResumeTiming();
  }
  report(state, std::move(ms));
}
BENCHMARK_CAPTURE(BM_PlayerStraight, paplay, std::string("wav"))->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlayerStraight, gst_play, std::string("m4a"))->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the bed up front, so encoding the tones and starting the programs stay out of the first
  // benchmark's time.
  bed();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
