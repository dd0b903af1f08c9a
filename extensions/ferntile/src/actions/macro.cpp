// Macros: the steps of a "multi" action run one after another on a thread of
// their own, each after its delay. At the end of input every macro is told to
// stop and the program waits for them, so none leaves a key held.

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "actions/actions.h"

namespace ferntile::actions {

namespace {

struct Macros {
  std::mutex mu;
  std::condition_variable cv;  // a stop, or a macro that ended
  std::atomic<bool> stopping{false};
  int running = 0;
};

Macros& macros() {
  static Macros m;
  return m;
}

int delay_of(const Json& step) {
  const Json* d = rt::member(step, "delay");
  if (d == nullptr || !d->is_number_integer()) {
    return 0;
  }
  if (d->is_number_unsigned()) {
    return static_cast<int>(std::min<std::uint64_t>(d->get<std::uint64_t>(), MACRO_MAX_DELAY_MS));
  }
  const std::int64_t v = d->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(v, MACRO_MAX_DELAY_MS));
}

// Sleeps the delay; false when the macros are stopped meanwhile.
bool wait_delay(int ms) {
  Macros& m = macros();
  std::unique_lock lk(m.mu);
  return !m.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return m.stopping.load(); });
}

void run_multi(const std::vector<MacroStep>& steps, const ActionContext& ctx, const std::string& toggle_key) {
  for (const auto& s : steps) {
    if (!wait_delay(s.delay_ms)) {
      break;
    }
    run_step(ctx, s.action, false, toggle_key, true);
  }
  Macros& m = macros();
  std::lock_guard lk(m.mu);
  --m.running;
  m.cv.notify_all();
}

}  // namespace

std::vector<MacroStep> macro_steps(const Json& action) {
  std::vector<MacroStep> out;
  const Json* steps = rt::member(action, "steps");
  if (steps == nullptr || !steps->is_array()) {
    return out;
  }
  const std::size_t n = std::min(steps->size(), MACRO_MAX_STEPS);
  for (std::size_t i = 0; i < n; ++i) {
    const Json& step = (*steps)[i];
    if (kind_of(step) == "multi") {
      continue;  // macros do not nest
    }
    out.push_back(MacroStep{step, delay_of(step)});
  }
  return out;
}

void start_macro(const ActionContext& ctx, const Json& action, const std::string& toggle_key) {
  auto steps = macro_steps(action);
  Macros& m = macros();
  {
    std::lock_guard lk(m.mu);
    if (m.stopping) {
      return;
    }
    ++m.running;
  }
  std::thread([steps = std::move(steps), ctx, toggle_key] { run_multi(steps, ctx, toggle_key); }).detach();
}

bool stop_macros(std::chrono::milliseconds limit) {
  Macros& m = macros();
  std::unique_lock lk(m.mu);
  m.stopping = true;
  m.cv.notify_all();
  return m.cv.wait_for(lk, limit, [&] { return m.running == 0; });
}

bool stopping() { return macros().stopping.load(std::memory_order_relaxed); }

}  // namespace ferntile::actions
