/*
 * Runs screen capture sessions and hands their JPEG pictures to viewers. Pictures go from a grab
 * thread through a mailbox to encode_loop(), which compresses them on a blocking worker and
 * publishes them on the watch channel that viewers read. Inner, under its mutex, records whether a
 * session runs and which one; Shared carries the flags and counts that sessions and viewers use
 * together. stop() does not wait, so an old session may still be finishing when a new one starts;
 * its cancelled token and its generation number keep it from disturbing the new one.
 */
#include "capture/capture.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>


#include "capture/frame.h"
#include "capture/grab.h"
#include "capture/common/latest_slot.h"
#include "rt/logging.h"
#include "rt/numeric.h"

namespace capture {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view TARGET = "quillmar::capture";
constexpr auto PUBLISH_GAP = 16ms;     // caps JPEG output at 62.5 pictures a second
constexpr auto STOP_WAIT = 2s;

// Stands for "no picture". It is an empty buffer and not a null pointer, because encode_loop()
// dereferences the last picture to compare it.
Jpeg empty_jpeg() { return std::make_shared<const Bytes>(); }

double ms_since(Clock::time_point start) {
  auto d = Clock::now() - start;
  return d.count() < 0 ? 0.0 : std::chrono::duration<double, std::milli>(d).count();
}

// Statistics of one session's JPEG encoding, logged every 5 s or so.
struct Metrics {
  std::uint64_t frames = 0;
  double capture_ms_sum = 0;
  double encode_ms_sum = 0;
  std::uint64_t bytes = 0;
  Clock::time_point window_start = Clock::now();

  void record(std::string_view source, double capture_ms, double encode_ms, std::uint64_t size) {
    ++frames;
    capture_ms_sum += capture_ms;
    encode_ms_sum += encode_ms;
    bytes += size;
    auto elapsed = Clock::now() - window_start;
    // The cast drops fractions, so 4.9 s counts as 4 and the window closes with the first picture
    // at 5 s or later. 300 pictures in 5.0 s are logged as 60.0fps.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > 4 && frames != 0) {
      double secs = std::chrono::duration<double>(elapsed).count();
      auto n = static_cast<double>(frames);
      qlog::debug(TARGET, "capture[{}]: {:.1f}fps avg_capture={:.1f}ms avg_encode={:.1f}ms avg_frame={}B ({}frames/{:.1f}s)",
                 source, n / secs, capture_ms_sum / n, encode_ms_sum / n, bytes / frames, frames, secs);
      *this = Metrics{};
    }
  }
};

// JPEG encoding waits while only WebRTC viewers watch.
bool jpeg_paused(const Shared& s) { return s.mjpeg_viewers.load() == 0 && s.h264_tx.receiver_count() > 0; }

// The empty case is settled before memcmp, which must not be given the null pointer an empty
// buffer may have.
bool same_bytes(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

struct Session {
  std::uint64_t generation = 0;
  std::size_t display = 0;
  std::uint32_t fps = 1;
  std::shared_ptr<Inner> inner;
  rt::CancelToken token;
  rt::Watch<Jpeg> jpeg_tx;
  SharedRef shared;
};

// Published under the handle's lock, so a picture finished just as stop() ran
// can never land after stop()'s empty picture.
void publish(Session& s, Jpeg jpeg) {
  std::lock_guard lk(s.inner->mu);
  if (!s.token.is_cancelled()) {
    s.shared->jpeg_current.store(true);
    s.jpeg_tx.send(std::move(jpeg));
  }
}

// The grab thread; however the session ends, it is cancelled, woken and joined.
struct GrabThread {
  rt::CancelToken token;
  std::shared_ptr<const platform::GrabWake> wake;
  std::thread thread;
  GrabThread(rt::CancelToken t, std::shared_ptr<const platform::GrabWake> w)
      : token(std::move(t)), wake(std::move(w)) {}
  GrabThread(GrabThread&&) noexcept = default;
  // The token is cancelled before the wake, so the woken thread finds the cancellation already
  // there. The join blocks, which is why run_loop() calls this on a blocking worker.
  void end() {
    token.cancel();
    wake->notify();
    thread.join();
  }
  // Covers the ways out of run_loop() that skip end(), such as an exception. After end(), or when
  // the thread could not be started, it is not joinable and nothing happens.
  ~GrabThread() {
    if (thread.joinable()) {
      end();
    }
  }
};

rt::Task<void> encode_loop(Session& s, LatestSlot<RawFrame>& mailbox) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<JpegEncoder> encoder;  // made with the first picture to encode
  asio::steady_timer timer(ex);
  Metrics metrics;
  std::optional<Clock::time_point> last_encode_start;
  Jpeg last_jpeg = empty_jpeg();

  for (;;) {
    if (last_encode_start) {
      // The gap counts from the start of the last encode, not its end: after a 10 ms encode about
      // 6 ms are left to wait, after a 20 ms one nothing.
      auto until = *last_encode_start + PUBLISH_GAP;
      if (Clock::now() < until) {
        timer.expires_at(until);
        auto r = co_await (s.token.cancelled() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) {
          co_return;
        }
      }
    }
    if (s.token.is_cancelled()) {
      co_return;
    }

    std::optional<RawFrame> picture = mailbox.try_take();
    if (!picture) {
      auto r = co_await (s.token.cancelled() || mailbox.wait());
      if (r.index() == 0) {
        co_return;
      }
      // The wait only wakes the loop; the picture itself is taken by try_take() in the next round.
      continue;
    }
    // Only WebRTC watches: nothing is encoded. A new MJPEG viewer wakes the
    // grab loop, so it need not wait for a picture held back here.
    if (jpeg_paused(*s.shared)) {
      // The last published picture is going stale, so a viewer that subscribes now waits for a new
      // one instead of taking it.
      s.shared->jpeg_current.store(false);
      continue;
    }

    if (!encoder) {
      encoder = std::make_shared<JpegEncoder>(encode_threads());
    }
    const auto encode_start = Clock::now();
    last_encode_start = encode_start;
    // Read out now, because the picture is moved into the job below.
    const std::string_view source = picture->source;
    const double capture_ms = picture->capture_ms;
    std::optional<rt::Result<Jpeg>> done;
    try {
      // The closure carries pointers only: rt::run_blocking, as built by
      // GCC 12, destroys a closure's owning captures twice.
      auto job = std::make_shared<RawFrame>(std::move(*picture));
      // The raw pointers stay valid because job and encoder live in this coroutine, which is
      // suspended until the worker is done.
      RawFrame* frame = job.get();
      JpegEncoder* enc = encoder.get();
      done = co_await rt::run_blocking(
          [frame, enc] { return std::optional<rt::Result<Jpeg>>(encode_frame(*enc, std::move(*frame))); });
    } catch (const boost::system::system_error& e) {
      // An aborted operation means the coroutine is being shut down, so it ends the session. Other
      // failures cost only this picture.
      if (e.code() == asio::error::operation_aborted) {
        throw;
      }
      qlog::warn(TARGET, "capture: エンコードタスクのjoinに失敗: {}", e.what());
      continue;
    } catch (const std::exception& e) {
      qlog::warn(TARGET, "capture: エンコードタスクのjoinに失敗: {}", e.what());
      continue;
    }
    double encode_ms = ms_since(encode_start);
    if (!done->ok()) {
      qlog::warn(TARGET, "capture: JPEGエンコード失敗: {}", done->error().chain());
      continue;
    }
    Jpeg jpeg = std::move(**done);
    metrics.record(source, capture_ms, encode_ms, jpeg->size());
    // An identical picture is still published but not marked as a change. The first one is
    // compared with the empty picture.
    if (!same_bytes(*jpeg, *last_jpeg)) {
      s.shared->mark_change();
    }
    last_jpeg = jpeg;
    publish(s, std::move(jpeg));
  }
}

rt::Task<void> run_loop(Session s) {
  // Never run inline inside start(), which holds the handle's lock.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  struct End {
    Session& s;
    // A session that ends by itself leaves capture stopped, unless a newer
    // session has started meanwhile.
    ~End() {
      std::lock_guard lk(s.inner->mu);
      // For example, session 1 is stopped and session 2 started before 1 has finished: 1 then
      // finds generation 2 here and leaves running and cancel alone.
      if (s.inner->generation == s.generation) {
        s.inner->running = false;
        s.inner->cancel.reset();
      }
    }
  } end{s};

  auto mailbox = std::make_shared<LatestSlot<RawFrame>>();
  auto wake = std::make_shared<const platform::GrabWake>();
  // Declared after end, so it is destroyed first: the thread is joined before End marks the
  // session as stopped.
  auto grab = std::make_unique<GrabThread>(s.token, wake);
  s.shared->set_grab_wake([wake] { wake->notify(); });
  try {
    // The thread gets its own copies and shared pointers, so it does not depend on the coroutine's
    // variables.
    grab->thread = std::thread([display = s.display, fps = s.fps, token = s.token, mailbox, shared = s.shared,
                                wake, fixed = macos_backend::fixed_tick_from_env()] {
      pthread_setname_np(pthread_self(), "qm-capture-grab");  // 15 characters is the limit
      macos_backend::grab_loop(display, fps, token, mailbox, shared, wake, fixed);
    });
  } catch (const std::system_error& e) {
    qlog::error(TARGET, "capture: 取得スレッドの起動に失敗: {}", e.what());
    co_return;
  }

  co_await encode_loop(s, *mailbox);

  try {
    GrabThread* thread = grab.get();  // pointers only, as in encode_loop
    co_await rt::run_blocking([thread] { thread->end(); });
  } catch (const std::exception& e) {
    qlog::warn(TARGET, "capture: 取得スレッドjoinのタスクが失敗: {}", e.what());
  }
}

}  // namespace

Capture::Capture()
    : inner_(std::make_shared<Inner>()), shared_(std::make_shared<Shared>()), jpeg_tx_(empty_jpeg()) {}

// Returns the display really being captured. While a session runs, the arguments are ignored: with
// display 0 running, start(ex, 1, 60) returns 0.
std::size_t Capture::start(const rt::Executor& ex, std::size_t display, std::uint32_t fps) {
  std::lock_guard lk(inner_->mu);
  if (inner_->running) {
    return inner_->display;
  }
  inner_->running = true;
  inner_->display = display;
  std::uint64_t generation = ++inner_->generation;
  rt::CancelToken token;
  inner_->cancel = token;
  shared_->generation.store(generation);
  shared_->mark_change();
  Session s{generation, display, rt::clamp_fps(fps), inner_, token, jpeg_tx_, shared_};
  inner_->task = rt::spawn_joinable(ex, run_loop(std::move(s)), "capture");
  return display;
}

bool Capture::is_running() const {
  std::lock_guard lk(inner_->mu);
  return inner_->running;
}

std::optional<std::size_t> Capture::display() const {
  std::lock_guard lk(inner_->mu);
  if (!inner_->running) {
    return std::nullopt;
  }
  return inner_->display;
}

// Only requests the end and returns; a call with nothing running does nothing. The token is
// cancelled before the empty picture is sent, both under the lock that publish() takes, so no late
// picture can follow it.
void Capture::stop() {
  std::lock_guard lk(inner_->mu);
  if (!inner_->running) {
    return;
  }
  inner_->running = false;
  if (inner_->cancel) {
    inner_->cancel->cancel();
    inner_->cancel.reset();
  }
  shared_->jpeg_current.store(false);
  jpeg_tx_.send(empty_jpeg());
  shared_->h264_tx.send(nullptr);
  shared_->keyframe_requested.store(true);
  shared_->wake_grab();  // the grab thread sees the cancellation at once
}

rt::Task<void> Capture::stop_and_wait() {
  stop();
  rt::JoinHandle task;
  {
    // The handle is taken out under the lock but joined without it, since the finishing session
    // needs the same lock in publish() and End. Of two callers, only one gets the handle to wait
    // on.
    std::lock_guard lk(inner_->mu);
    task = std::exchange(inner_->task, rt::JoinHandle{});
  }
  if (task) {
    if (!co_await task.join(STOP_WAIT)) {
      qlog::warn(TARGET, "capture: 取得スレッドが {} 以内に終わらなかった", "2s");
    }
  }
  // Whatever a finishing session published after stop() is replaced.
  jpeg_tx_.send(empty_jpeg());
  shared_->h264_tx.send(nullptr);
}

Viewer Capture::subscribe() const { return Viewer(jpeg_tx_.subscribe(), shared_); }

// fresh_ starts true when a current picture is already published, so the first wait_picture()
// returns at once. The viewer is counted before the wake, so the woken grab loop can see that
// somebody watches.
Viewer::Viewer(rt::WatchReceiver<Jpeg> rx, SharedRef shared)
    : rx_(std::move(rx)), shared_(std::move(shared)), fresh_(shared_->jpeg_current.load()) {
  shared_->mjpeg_viewers.fetch_add(1);
  shared_->wake_grab();  // a fresh picture at once, whatever the screen does
}

Viewer::~Viewer() {
  if (shared_) {  // not moved from
    shared_->mjpeg_viewers.fetch_sub(1);
  }
}

asio::awaitable<bool> Viewer::wait_picture() {
  if (fresh_) {
    co_return true;
  }
  co_return co_await rx_.wait_changed();
}

// Clears fresh_ and marks the picture as seen; otherwise wait_picture() would keep returning at
// once with the same picture.
Jpeg Viewer::take() {
  fresh_ = false;
  return rx_.borrow_and_mark();
}

}  // namespace capture
