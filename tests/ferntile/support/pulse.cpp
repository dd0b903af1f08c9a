/*
 * Runs its own PulseAudio server with one null sink, follows the streams that play on it, and
 * looks processes up in /proc. Pulse starts the server, waits until it answers and then opens a
 * StreamWatch, whose callbacks on libpulse's thread keep the list of live streams and a log. The
 * test's thread reads both under the same mutex and can sleep until the list changes. Loudness is
 * measured apart from this, by recording the sink's monitor.
 */
#include "pulse.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/xserver.h"

namespace fttest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A process's state letter and parent, from /proc.
struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
};
// read_file, not an istreambuf_iterator: a process that ends while it is
// read fails the read with ESRCH, which the iterator throws.
std::optional<ProcStat> stat_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in brackets may itself hold spaces and brackets, so the fields are read after the
  // last one: "12 (a) b) S 7" gives S and 7. A process that is gone gives an empty text and so no
  // result.
  auto close = stat.rfind(')');
  ProcStat st;
  if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &st.state, &st.ppid) != 2) {
    return std::nullopt;
  }
  return st;
}

pid_t parent_of(pid_t pid) {
  auto st = stat_of(pid);
  return st ? st->ppid : 0;
}

std::string name_of(pid_t pid) {
  auto name = comm_of(pid);
  return name.empty() ? "gone" : name;
}

}  // namespace

// The server's sink inputs as it announces them, on libpulse's own thread.
class StreamWatch {
 public:
  // The callbacks are set before connecting so that no state change is missed, and the loop thread
  // starts last, so these calls need no loop lock. ready_ means the first full list has come:
  // on_state(), on_subscribed() and on_listed() lead to it in turn.
  explicit StreamWatch(const std::string& server) : t0_(Clock::now()) {
    loop_ = pa_threaded_mainloop_new();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "ferntile-test");
    pa_context_set_state_callback(ctx_, &StreamWatch::on_state, this);
    pa_context_set_subscribe_callback(ctx_, &StreamWatch::on_event, this);
    if (pa_context_connect(ctx_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(loop_) < 0) {
      close();
      throw std::runtime_error("cannot connect to the test's PulseAudio server");
    }
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return ready_ || failed_; });
    if (!ready_) {
      // close() waits for the loop thread, which may itself be waiting for mu_ in a callback;
      // holding the lock here could block both forever.
      lk.unlock();
      close();
      throw std::runtime_error("no stream list from the test's PulseAudio server");
    }
  }
  ~StreamWatch() { close(); }
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  std::vector<Stream> streams() const {
    std::lock_guard lk(mu_);
    return list();
  }

  std::vector<Stream> wait(const std::function<bool(const std::vector<Stream>&)>& ok,
                           std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    std::unique_lock lk(mu_);
    for (;;) {
      // The list and its generation are taken under one lock, and ok runs without it, so it may
      // call streams() or history(). A change that comes while ok runs leaves generation_
      // different, and the wait below ends at once.
      auto seen = list();
      const auto generation = generation_;
      lk.unlock();
      const bool done = ok(seen);
      lk.lock();
      const auto now = Clock::now();
      if (done || now >= end || failed_) {
        // Also returned when the time ran out, so the caller must check the list itself.
        return seen;
      }
      // Asks again after 100 ms even without a change, since ok may depend on more than the list,
      // such as the time.
      cv_.wait_until(lk, std::min(end, now + std::chrono::milliseconds(100)),
                     [&] { return generation_ != generation || failed_; });
    }
  }

  std::string history() const {
    std::lock_guard lk(mu_);
    std::string out;
    for (const auto& line : log_) {
      out += line + "\n";
    }
    if (failed_) {
      out += "(the connection to the server failed)\n";
    }
    return out;
  }

 private:
  // The order matters: stopping joins the thread, after which the context can be used without the
  // loop lock, and the loop is freed last because the context works on it.
  void close() {
    if (loop_ != nullptr) {
      pa_threaded_mainloop_stop(loop_);
    }
    if (ctx_ != nullptr) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_ != nullptr) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  // The caller must hold mu_.
  std::vector<Stream> list() const {
    std::vector<Stream> out;
    for (const auto& [index, s] : live_) {
      out.push_back(s);
    }
    return out;
  }

  double at(Clock::time_point t) const { return std::chrono::duration<double>(t - t0_).count(); }

  // The rest runs on libpulse's thread.
  static void on_state(pa_context* c, void* self) {
    auto* w = static_cast<StreamWatch*>(self);
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        pa_operation_unref(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, &StreamWatch::on_subscribed, w));
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED: {
        std::lock_guard lk(w->mu_);
        w->failed_ = true;
        w->cv_.notify_all();
        break;
      }
      default:
        break;
    }
  }
  // Subscribed first, then listed: a stream that starts in between is in
  // the list or announced, and neither is missed.
  static void on_subscribed(pa_context* c, int, void* self) {
    pa_operation_unref(pa_context_get_sink_input_info_list(c, &StreamWatch::on_listed, self));
  }
  static void on_listed(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
    auto* w = static_cast<StreamWatch*>(self);
    if (eol == 0) {
      on_info(c, info, eol, self);
      return;
    }
    std::lock_guard lk(w->mu_);
    w->ready_ = true;
    w->cv_.notify_all();
  }
  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index, void* self) {
    auto* w = static_cast<StreamWatch*>(self);
    const auto now = Clock::now();
    switch (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
      case PA_SUBSCRIPTION_EVENT_NEW: {
        std::lock_guard lk(w->mu_);
        // Kept because the details come only with a later answer, while since is to be the time of
        // the announcement.
        w->announced_[index] = now;
      }
        [[fallthrough]];
      case PA_SUBSCRIPTION_EVENT_CHANGE:
        // The server answers in order: the stream as it is now, or nothing
        // when it went before the question came (its removal follows).
        pa_operation_unref(pa_context_get_sink_input_info(c, index, &StreamWatch::on_info, self));
        break;
      case PA_SUBSCRIPTION_EVENT_REMOVE: {
        std::lock_guard lk(w->mu_);
        w->announced_.erase(index);
        // A probe is never in live_, so its end neither adds to the log nor wakes a waiter.
        if (w->live_.erase(index) > 0) {
          w->log_.push_back(fmt::format("{:7.2f} s  #{} gone", w->at(now), index));
          ++w->generation_;
          w->cv_.notify_all();
        }
        break;
      }
      default:
        break;
    }
  }
  static void on_info(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
    if (eol != 0 || info == nullptr) {
      return;  // the end of the answer, or the stream is already gone
    }
    auto* w = static_cast<StreamWatch*>(self);
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    const char* name = pa_proplist_gets(info->proplist, PA_PROP_MEDIA_NAME);
    Stream s;
    s.index = info->index;
    s.pid = pid != nullptr ? std::atoi(pid) : 0;
    // Only the first channel is looked at; 65536 is 100 % in PulseAudio's units.
    s.volume = info->volume.channels > 0 ? info->volume.values[0] : 0;
    std::lock_guard lk(w->mu_);
    auto announced = w->announced_.find(info->index);
    // Streams older than the watch were not announced and get the time of the answer.
    s.since = announced != w->announced_.end() ? announced->second : Clock::now();
    // GStreamer's sink opens this stream for a moment, corked and at the
    // server's default volume, to learn the sink's formats before it opens
    // the one it plays on; no sound goes through it.
    if (name != nullptr && std::string_view(name) == "pulsesink probe") {
      // The set makes the log name a probe once, however often it is reported.
      if (w->probes_.insert(info->index).second) {
        w->log_.push_back(fmt::format("{:7.2f} s  #{} pid {} GStreamer's probe, not counted", w->at(s.since),
                                      s.index, s.pid));
      }
      return;
    }
    // try_emplace leaves a known stream as it is, so its since stays. After that only the volume
    // is followed: 65536 to 32768 is logged and wakes the waiters, while an answer with the same
    // volume does neither.
    auto [it, added] = w->live_.try_emplace(info->index, s);
    if (added) {
      w->log_.push_back(fmt::format("{:7.2f} s  #{} pid {} ({}, parent {}) {} volume {}", w->at(s.since), s.index,
                                    s.pid, name_of(s.pid), parent_of(s.pid), name != nullptr ? name : "",
                                    s.volume) + (info->corked ? " corked" : ""));
    } else if (it->second.volume != s.volume) {
      w->log_.push_back(fmt::format("{:7.2f} s  #{} volume {}{}", w->at(Clock::now()), s.index, s.volume, info->corked ? " corked" : ""));
      it->second.volume = s.volume;
    } else {
      return;
    }
    ++w->generation_;
    w->cv_.notify_all();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  const Clock::time_point t0_;
  // Guards the state below, which libpulse's thread and the test's thread share.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ready_ = false;
  bool failed_ = false;
  std::uint64_t generation_ = 0;
  std::map<std::uint32_t, Stream> live_;  // by index, so in the order they came
  std::map<std::uint32_t, Clock::time_point> announced_;
  std::set<std::uint32_t> probes_;
  std::vector<std::string> log_;
};

Pulse::Pulse() {
  server_ = std::make_unique<testsupport::Proc>(
      std::vector<std::string>{"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                               "--load=module-null-sink sink_name=vsink",
                               "--load=module-native-protocol-unix auth-anonymous=1"},
      testsupport::Env{{"XDG_RUNTIME_DIR", runtime_.path.string()}, {"HOME", runtime_.path.string()}});
  // The server needs a moment to open its socket, so pactl asks every 50 ms until it answers. The
  // watch comes after that, since its constructor throws when it cannot connect.
  auto end = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int rc = 1;
    testsupport::run_command(with_env("pactl info >/dev/null 2>&1"), &rc);
    if (rc == 0) {
      break;
    }
    if (Clock::now() > end || !server_->running()) {
      throw std::runtime_error("pulseaudio did not start: " + server_->err());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  watch_ = std::make_unique<StreamWatch>("unix:" + (runtime_.path / "pulse" / "native").string());
}

Pulse::~Pulse() = default;

std::map<std::string, std::string> Pulse::env() const {
  return {{"XDG_RUNTIME_DIR", runtime_.path.string()}};
}

std::string Pulse::with_env(const std::string& cmd) const {
  std::string vars;
  for (const auto& [k, v] : env()) {
    vars += k + "='" + v + "' ";
  }
  return vars + "HOME='" + runtime_.path.string() + "' " + cmd;
}

std::vector<Stream> Pulse::streams() const { return watch_->streams(); }

std::vector<Stream> Pulse::wait_streams(const std::function<bool(const std::vector<Stream>&)>& ok,
                                        std::chrono::milliseconds limit) const {
  return watch_->wait(ok, limit);
}

std::string Pulse::history() const { return watch_->history(); }
double Pulse::monitor_rms(int seconds) const {
  auto file = runtime_.path / "monitor.raw";
  // parec records until it is stopped, so timeout ends it. One channel of 16 bits at 8000 Hz is
  // 16000 bytes a second.
  testsupport::run_command(with_env("timeout " + std::to_string(seconds) +
                                    " parec -d vsink.monitor --raw --format=s16le --channels=1 --rate=8000 > '" +
                                    file.string() + "'"));
  auto bytes = read_file(file);
  double sum = 0;
  std::size_t n = bytes.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    // Low byte first: 0x00 0x80 gives 0x8000, which as int16 is -32768.
    auto v = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i]) | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    sum += static_cast<double>(v) * v;
  }
  // Samples 3 and -3 give 3; an empty recording gives 0, just as silence does.
  return n == 0 ? 0 : std::sqrt(sum / static_cast<double>(n));
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto st = stat_of(pid);
    if (st && st->ppid == parent && st->state != 'Z') {
      out.push_back(pid);
    }
  }
  return out;
}

std::string comm_of(pid_t pid) {
  // The kernel cuts this name to 15 bytes, so a longer program name must be compared in its cut
  // form. A process that is gone gives "".
  std::string s = read_file("/proc/" + std::to_string(pid) + "/comm");
  return s.substr(0, s.find('\n'));
}

bool alive(pid_t pid) {
  auto st = stat_of(pid);
  // A zombie stays in /proc until its parent waits for it, but counts as ended here.
  return st && st->state != 'Z';
}

}  // namespace fttest
