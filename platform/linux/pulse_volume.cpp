// The output volume through the PulseAudio client library on a main loop run
// by the calling thread, one request at a time, each bounded in time. The
// connection stays open between calls and is opened again once it failed
// (the server ended or restarted).
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "platform/volume.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// No single request of ours takes longer on a working server.
constexpr auto REQUEST_LIMIT = std::chrono::seconds(2);

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextFree {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct OperationFree {
  void operator()(pa_operation* o) const {
    if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) {
      pa_operation_cancel(o);
    }
    pa_operation_unref(o);
  }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationFree>;

class Connection {
 public:
  std::mutex& mutex() { return mu_; }

  // With mutex() held: a ready context, connected now when needed.
  pa_context* get() {
    if (ctx_ && pa_context_get_state(ctx_.get()) != PA_CONTEXT_READY) {
      ctx_.reset();
    }
    if (ctx_) {
      return ctx_.get();
    }
    if (!loop_) {
      loop_.reset(pa_mainloop_new());
      if (!loop_) {
        return nullptr;
      }
    }
    std::unique_ptr<pa_context, ContextFree> ctx(pa_context_new(pa_mainloop_get_api(loop_.get()), "ferntile"));
    if (!ctx) {
      return nullptr;
    }
    if (pa_context_connect(ctx.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return nullptr;
    }
    const bool ready = run_until([&] {
      const pa_context_state_t st = pa_context_get_state(ctx.get());
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!ready || pa_context_get_state(ctx.get()) != PA_CONTEXT_READY) {
      return nullptr;
    }
    ctx_ = std::move(ctx);
    return ctx_.get();
  }

  // Runs the loop until `done` holds, the time is up or the context failed.
  template <class Done>
  bool run_until(Done&& done) {
    const auto end = Clock::now() + REQUEST_LIMIT;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count();
      if (left <= 0) {
        return false;
      }
      if (pa_mainloop_prepare(loop_.get(), static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_.get()) < 0 ||
          pa_mainloop_dispatch(loop_.get()) < 0) {
        return false;
      }
    }
    return true;
  }

  // Waits for an operation; false when it did not finish in time or the
  // context broke under it.
  bool finish(pa_operation* op) {
    if (op == nullptr) {
      return false;
    }
    OperationPtr owned(op);
    return run_until([&] {
             return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
                    !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_.get()));
           }) &&
           pa_operation_get_state(op) == PA_OPERATION_DONE;
  }

 private:
  std::mutex mu_;
  // The context goes before its loop.
  std::unique_ptr<pa_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextFree> ctx_;
};

Connection& connection() {
  static Connection c;
  return c;
}

std::optional<std::string> default_sink(Connection& c, pa_context* ctx) {
  std::optional<std::string> name;
  auto cb = [](pa_context*, const pa_server_info* info, void* out) {
    if (info != nullptr && info->default_sink_name != nullptr && info->default_sink_name[0] != '\0') {
      *static_cast<std::optional<std::string>*>(out) = info->default_sink_name;
    }
  };
  if (!c.finish(pa_context_get_server_info(ctx, cb, &name))) {
    return std::nullopt;
  }
  return name;
}

struct SinkVolume {
  std::string name;
  bool found = false;
  pa_cvolume volume{};
};

std::variant<SinkVolume, VolumeFault> read_sink(Connection& c) {
  pa_context* ctx = c.get();
  if (ctx == nullptr) {
    return VolumeFault::NoDevice;
  }
  auto name = default_sink(c, ctx);
  if (!name) {
    return VolumeFault::NoDevice;
  }
  SinkVolume sink;
  sink.name = *name;
  auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* out) {
    if (eol == 0 && info != nullptr) {
      auto* s = static_cast<SinkVolume*>(out);
      s->found = true;
      s->volume = info->volume;
    }
  };
  if (!c.finish(pa_context_get_sink_info_by_name(ctx, name->c_str(), cb, &sink))) {
    // A default sink that names no sink (it was just removed) is no output.
    return pa_context_errno(ctx) == PA_ERR_NOENTITY ? VolumeFault::NoDevice : VolumeFault::Unreadable;
  }
  if (!sink.found) {
    return VolumeFault::NoDevice;
  }
  if (!pa_cvolume_valid(&sink.volume)) {
    return VolumeFault::Unreadable;
  }
  return sink;
}

}  // namespace

std::variant<float, VolumeFault> output_volume() {
  Connection& c = connection();
  std::lock_guard lk(c.mutex());
  auto sink = read_sink(c);
  if (auto* fault = std::get_if<VolumeFault>(&sink)) {
    return *fault;
  }
  const pa_volume_t loudest = pa_cvolume_max(&std::get<SinkVolume>(sink).volume);
  return std::min(1.0f, static_cast<float>(double(loudest) / double(PA_VOLUME_NORM)));
}

std::optional<VolumeFault> set_output_volume(float value) {
  Connection& c = connection();
  std::lock_guard lk(c.mutex());
  auto sink = read_sink(c);
  if (auto* fault = std::get_if<VolumeFault>(&sink)) {
    return *fault == VolumeFault::Unreadable ? VolumeFault::NotSettable : *fault;
  }
  pa_cvolume volume = std::get<SinkVolume>(sink).volume;
  const double v = std::clamp(double(value), 0.0, 1.0);
  pa_cvolume_scale(&volume, static_cast<pa_volume_t>(std::lround(v * PA_VOLUME_NORM)));
  pa_context* ctx = c.get();
  if (ctx == nullptr) {
    return VolumeFault::NoDevice;
  }
  int ok = 0;
  auto cb = [](pa_context*, int success, void* out) { *static_cast<int*>(out) = success; };
  const std::string& name = std::get<SinkVolume>(sink).name;
  if (!c.finish(pa_context_set_sink_volume_by_name(ctx, name.c_str(), &volume, cb, &ok)) || ok == 0) {
    return VolumeFault::NotSettable;
  }
  return std::nullopt;
}

}  // namespace platform
