// The cursor report, the display watch and the screen-activity report.

#include "hub/timers.h"

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cmath>
#include <vector>

#include "hub/protocol/protocol.h"
#include "platform/cursor.h"
#include "platform/display.h"
#include "rt/logging.h"
#include "rt/numeric.h"

namespace hub {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view TARGET = "quillmar::hub";
// The captured display's rectangle is read again after this long.
constexpr auto RECT_MAX_AGE = 1s;
// A cursor that changes shape is read again at most this often.
constexpr auto SHAPE_MIN_GAP = 250ms;
// While no phone is there, how often a waiting timer looks whether its hub is gone.
constexpr auto PHONE_RECHECK = 1s;
// While the pointer stays and nothing was sent, the cursor report ticks this
// often instead of every 4 ms: it sees a pointer warped by a program (which
// the platform does not tell), a new capture and the display moving.
constexpr auto CURSOR_STILL_TICK = 100ms;
constexpr auto MOVES_REOPEN_PERIOD = 2s;

// What one blocking trip of the cursor report reads.
struct CursorRead {
  std::optional<rt::Result<input::ScreenRect>> rect;  // only when it was due
  std::optional<platform::CursorPosition> position;
  std::uint64_t cursor_changes = 0;
};

bool same_shape(const std::optional<platform::CursorImage>& a, const std::optional<platform::CursorImage>& b) {
  if (!a || !b) {
    return a.has_value() == b.has_value();
  }
  return a->png == b->png && a->hot_x == b->hot_x && a->hot_y == b->hot_y;
}

std::optional<platform::CursorImage> read_shape() {
  auto image = platform::cursor_image();
  if (!image) {
    return std::nullopt;
  }
  return std::move(*image);
}

// The next tick of a period that started at `next`; ticks that are already
// past are skipped rather than made up.
Clock::time_point after(Clock::time_point next, Clock::duration period) {
  next += period;
  auto now = Clock::now();
  if (next <= now) {
    next = now + (period - (now - next) % period);
  }
  return next;
}

bool aborted(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Nothing to do without a phone: waits until one is registered (true), or
// until the hub is gone (false). The count is looked at again every second,
// so a task never keeps a hub that went away waiting.
rt::Task<bool> wait_for_phone(const std::weak_ptr<Hub>& weak) {
  std::optional<rt::WatchReceiver<std::size_t>> phones;
  for (;;) {
    {
      auto hub = weak.lock();
      if (!hub) {
        co_return false;
      }
      if (!phones) {
        phones.emplace(hub->phone_count.subscribe());
      }
      if (phones->borrow_and_mark() > 0) {
        co_return true;
      }
    }
    (void)co_await rt::with_timeout(PHONE_RECHECK, phones->changed());
  }
}

// Runs `tick` on the hub every `period` until the hub is gone. A failing tick
// is logged and the next one runs as usual. With `phones_only` the ticks stop
// while no phone is registered and start again, at once, with the first.
template <class Tick>
rt::Task<void> every(std::weak_ptr<Hub> weak, Clock::duration period, bool first_at_once, bool phones_only,
                     std::string_view name, Tick tick) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  if (!first_at_once) {
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
  for (;;) {
    if (phones_only) {
      auto before = Clock::now();
      if (!co_await wait_for_phone(weak)) {
        co_return;
      }
      if (Clock::now() - before > period) {
        next = Clock::now();  // waited for the phone: its first tick now
      }
    }
    {
      auto hub = weak.lock();
      if (!hub) {
        co_return;
      }
      try {
        co_await tick(*hub);
      } catch (const boost::system::system_error& e) {
        if (aborted(e)) {
          throw;
        }
        qlog::warn(TARGET, "{}: {}", name, e.what());
      } catch (const std::exception& e) {
        qlog::warn(TARGET, "{}: {}", name, e.what());
      }
    }
    next = after(next, period);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

rt::Json cursor_shape_message(const std::optional<platform::CursorImage>& png, const input::ScreenRect& rect) {
  protocol::CursorShape shape;
  shape.vd_w = rect.width;
  shape.vd_h = rect.height;
  if (png) {
    shape.png = png->png;
    shape.w = png->width;
    shape.h = png->height;
    shape.hot_x = png->hot_x;
    shape.hot_y = png->hot_y;
  }
  return shape.write();
}

void CursorReport::reset() {
  rect_.reset();
  shown_ = Shown::None;
  shape_sent_ = false;
}

rt::Task<bool> CursorReport::tick(Hub& hub, Clock::time_point now) {
  std::optional<std::size_t> display;
  bool show = false;
  std::uint64_t count = 0;
  std::size_t phones = 0;
  {
    auto st = co_await hub.state.lock();
    display = st->capture_display;
    show = st->show_cursor;
    count = st->change_count;
    phones = st->clients.size();
  }
  if (seen_count_ != count) {
    seen_count_ = count;
    reset();
  }
  if (phones == 0) {
    co_return false;
  }

  bool visible = false;
  std::uint64_t changes = 0;
  std::int32_t px = 0;
  std::int32_t py = 0;
  if (display && show) {
    const bool rect_due = !rect_ || now - rect_read_ >= RECT_MAX_AGE;
    auto read = co_await rt::run_blocking([rect_due, index = *display] {
      CursorRead r;
      if (rect_due) {
        r.rect = input::macos_backend::rect_for_display(index);
      }
      r.position = platform::cursor_position();
      r.cursor_changes = platform::cursor_changes();
      return r;
    });
    if (read.rect) {
      std::optional<input::ScreenRect> fresh;
      if (read.rect->ok()) {
        fresh = **read.rect;
        rect_read_ = now;
      }
      const bool resized = fresh.has_value() != rect_.has_value() ||
                           (fresh && (fresh->width != rect_->width || fresh->height != rect_->height));
      if (resized) {
        shape_sent_ = false;
      }
      rect_ = fresh;
    }
    changes = read.cursor_changes;
    if (rect_ && read.position) {
      px = rt::saturating_cast<std::int32_t>(std::int64_t{read.position->x} - rect_->x);
      py = rt::saturating_cast<std::int32_t>(std::int64_t{read.position->y} - rect_->y);
      visible = px >= 0 && py >= 0 && std::cmp_less(px, rect_->width) && std::cmp_less(py, rect_->height);
    }
  }

  std::vector<rt::Json> queued;
  // The picture is read once, and again when the server says the cursor
  // changed (an I-beam over text), at most every SHAPE_MIN_GAP; a new picture
  // is sent, the same one is not. One that cannot be read keeps the last.
  if (visible && (!shape_cache_ || (changes != shape_changes_ && now - shape_read_ >= SHAPE_MIN_GAP))) {
    auto fresh = co_await rt::run_blocking([] { return read_shape(); });
    shape_changes_ = changes;
    shape_read_ = now;
    if (!shape_cache_) {
      shape_cache_ = std::move(fresh);
    } else if (fresh && !same_shape(fresh, *shape_cache_)) {
      shape_cache_ = std::move(fresh);
      shape_sent_ = false;
    }
  }
  if (visible && !shape_sent_) {
    queued.push_back(cursor_shape_message(*shape_cache_, *rect_));
  }
  if (visible) {
    if (shown_ != Shown::Visible || px != px_ || py != py_) {
      queued.push_back(protocol::Cursor{true, static_cast<double>(px) / static_cast<double>(rect_->width),
                                        static_cast<double>(py) / static_cast<double>(rect_->height)}
                           .write());
    }
  } else if (shown_ != Shown::Hidden) {
    queued.push_back(protocol::Cursor{}.write());
  }
  if (queued.empty()) {
    co_return false;
  }

  std::vector<std::shared_ptr<const std::string>> texts;
  texts.reserve(queued.size());
  for (const auto& m : queued) {
    texts.push_back(shared_text(m));
  }
  auto st = co_await hub.state.lock();
  // A reset that raced with this tick makes what it read stale.
  if (st->change_count != count) {
    co_return true;  // the next tick reads afresh
  }
  for (const auto& [id, tx] : st->clients) {
    for (const auto& t : texts) {
      send_text(tx, t);
    }
  }
  if (visible) {
    shown_ = Shown::Visible;
    px_ = px;
    py_ = py;
    shape_sent_ = true;
  } else {
    shown_ = Shown::Hidden;
  }
  co_return true;
}

rt::Task<void> watch_display_tick(Hub& hub) {
  std::optional<std::size_t> display;
  {
    auto st = co_await hub.state.lock();
    if (!st->streaming || !st->auto_follow) {
      co_return;
    }
    display = st->capture_display;
  }
  auto found = co_await hub.lookup_display();
  if (found.busy || found.index == display) {
    co_return;
  }
  if (!found.index) {
    // The virtual display vanished behind our back (a display server started
    // anew in the meantime has none of it): as lost, until it is made again.
    (void)co_await hub.restart_capture("watch_display", Resize::Lost);
    co_return;
  }
  // Looked at again under the capture lock, where a restart cannot be under way.
  (void)co_await hub.restart_capture("watch_display", Resize::Keep);
}

rt::Task<bool> watch_server_tick(Hub& hub, ServerWatch& watch) {
  // While the display is being set up there may be nothing to list yet (the
  // desktop portal lists no monitor before the user picked one): no loss.
  if (hub.setup && std::holds_alternative<setup::Preparing>(hub.setup->state())) {
    watch.misses = 0;
    co_return false;
  }
  const bool answers = co_await rt::run_blocking([] { return platform::monitors().ok(); });
  if (!answers) {
    if (++watch.misses == SERVER_MISSES_LOST) {
      (void)co_await hub.restart_capture("watch_display", Resize::Lost);
    }
    co_return false;
  }
  watch.misses = 0;
  bool lost = false;
  {
    auto st = co_await hub.state.lock();
    lost = st->display_lost;
  }
  const auto now = Clock::now();
  if (lost && watch.found.due(now)) {
    auto back = co_await hub.restart_capture("watch_display", Resize::Found);
    if (!back) {
      if (watch.found.failed(back.error().message, now)) {
        qlog::warn(TARGET, "watch_display: 配信を戻せません（また試します）: {:#}", back.error());
      }
    } else if (watch.found.succeeded()) {
      qlog::info(TARGET, "watch_display: 配信が戻りました");
    }
  }
  co_return true;
}

std::uint64_t idle_ms(Clock::time_point since, Clock::time_point now) {
  if (since >= now) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

rt::Task<void> screen_activity_tick(Hub& hub) {
  if (!hub.capture.is_running()) {
    co_return;
  }
  auto since = hub.capture.shared()->last_change_time();
  if (!since) {
    co_return;
  }
  auto text = shared_text(protocol::ScreenActivity{idle_ms(*since, Clock::now())}.write());
  auto st = co_await hub.state.lock();
  for (const auto& [id, tx] : st->clients) {
    send_text(tx, text);
  }
}

rt::Task<void> report_cursor(std::weak_ptr<Hub> weak) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  CursorReport report;
  // Told when the pointer moves (its own X connection, opened off the io
  // threads); while it stays and nothing changes, ticks are 100 ms apart.
  // A watcher that cannot tell (its server went away) is opened again now
  // and then, so a server that came back is not asked the position every
  // 4 ms from then on.
  std::shared_ptr<platform::PointerMoves> moves;
  std::optional<asio::posix::stream_descriptor> moved;
  auto reopen_at = Clock::now();
  auto lose_moves = [&] {
    moved.reset();
    reopen_at = Clock::now() + MOVES_REOPEN_PERIOD;
  };
  asio::steady_timer timer(ex);
  auto next = Clock::now();
  bool still = false;  // the last tick sent nothing and the pointer had not moved
  for (;;) {
    if (!co_await wait_for_phone(weak)) {
      co_return;
    }
    if (!moved && Clock::now() >= reopen_at) {
      moves = co_await rt::run_blocking([] { return std::make_shared<platform::PointerMoves>(); });
      if (moves->fd() >= 0) {
        moved.emplace(ex, ::dup(moves->fd()));
      } else {
        lose_moves();
      }
    }
    if (still && moved) {
      // Until the pointer moves, or the slow tick is due.
      timer.expires_after(CURSOR_STILL_TICK);
      auto r = co_await (moved->async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
      next = Clock::now();
      if (r.index() == 0 && !moves->take()) {
        // Readable with nothing to read: not waited on again, so it cannot
        // spin; the position is asked every 4 ms.
        lose_moves();
      }
    }
    {
      auto hub = weak.lock();
      if (!hub) {
        co_return;
      }
      bool sent = false;
      try {
        sent = co_await report.tick(*hub, Clock::now());
      } catch (const boost::system::system_error& e) {
        if (aborted(e)) {
          throw;
        }
        qlog::warn(TARGET, "report_cursor: {}", e.what());
      } catch (const std::exception& e) {
        qlog::warn(TARGET, "report_cursor: {}", e.what());
      }
      still = !sent && !moves->take();
      if (moved && moves->fd() < 0) {
        lose_moves();
      }
    }
    next = after(next, CURSOR_PERIOD);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

namespace {
rt::Task<void> display_watch_tick(Hub& hub, ServerWatch& server) {
  if (hub.quitting.load()) {
    co_return;  // the display is being given back: its going is no loss
  }
  if (co_await watch_server_tick(hub, server)) {
    co_await watch_display_tick(hub);
  }
}
}  // namespace

rt::Task<void> watch_display(std::weak_ptr<Hub> hub) {
  co_await every(std::move(hub), DISPLAY_WATCH_PERIOD, false, false, "watch_display",
                 [server = ServerWatch{}](Hub& h) mutable { return display_watch_tick(h, server); });
}

rt::Task<void> report_screen_activity(std::weak_ptr<Hub> hub) {
  co_await every(std::move(hub), SCREEN_ACTIVITY_PERIOD, true, true, "report_screen_activity",
                 [](Hub& h) { return screen_activity_tick(h); });
}

void spawn_timers(const std::shared_ptr<Hub>& hub) {
  rt::spawn(hub->ex, report_screen_activity(hub), "hub screen activity");
  rt::spawn(hub->ex, report_cursor(hub), "hub cursor");
  rt::spawn(hub->ex, watch_display(hub), "hub display watch");
}

}  // namespace hub
