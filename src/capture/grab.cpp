#include "capture/grab.h"

#include <malloc.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "capture/common/fit_size.h"
#include "capture/downscale.h"
#include "capture/h264/h264.h"
#include "platform/capture.h"
#include "platform/display.h"
#include "rt/logging.h"
#include "rt/numeric.h"
#include "rt/retry.h"

namespace capture::macos_backend {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view TARGET = "quillmar::capture";
constexpr auto SLICE = std::chrono::milliseconds(20);

struct Chosen {
  std::uint64_t id = 0;
  std::string name;
};

// The display to capture: by index until one was found, then by its id.
rt::Result<Chosen> find_monitor(std::size_t display, std::optional<std::uint64_t> display_id) {
  auto list = platform::monitors();
  if (!list) {
    return std::move(list).error().context("enumerate monitors");
  }
  if (!display_id) {
    if (display >= list->size()) {
      return rt::errorf("no monitor at index {}", display);
    }
    const auto& m = (*list)[display];
    return Chosen{m.id, m.name};
  }
  for (const auto& m : *list) {
    if (m.id == *display_id) {
      return Chosen{m.id, m.name};
    }
  }
  return rt::errorf("display {} がありません", *display_id);
}

double ms_since(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) {
    return 0;
  }
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

std::chrono::milliseconds tick_length(std::uint32_t fps) {
  return std::chrono::milliseconds(1000 / rt::clamp_fps(fps));
}

bool fixed_tick_from_env() {
  const char* v = std::getenv("QUILLMAR_CAPTURE_TICK");
  return v != nullptr && std::string_view(v) == "1";
}

void grab_loop(std::size_t display, std::uint32_t fps, rt::CancelToken token,
               std::shared_ptr<LatestSlot<RawFrame>> mailbox, SharedRef shared,
               std::shared_ptr<const platform::GrabWake> wake, bool fixed) {
  const auto tick = tick_length(fps);
  platform::ScreenGrabber grabber;
  std::unique_ptr<WorkerPool> downscale_pool;
  std::optional<Chosen> monitor;
  std::optional<std::uint64_t> display_id;  // set once a display was chosen
  // Declared last: dropped first, which ends and joins the encoder thread.
  std::optional<h264::Encoder> h264_encoder;

  // A display that stays gone fails at every tick: said once per change.
  rt::Retry failure;
  auto warn = [&](const rt::Error& e) {
    if (failure.failed(e.chain(), Clock::now())) {
      qlog::warn(TARGET, "capture({}): {}", grabber.label(), e.chain());
    }
  };
  // Change reports that fail: grabbed on every tick instead, said once.
  rt::Retry reports;

  std::optional<Clock::time_point> last_grab;  // start of the last grab
  bool grab_now = true;                        // the first picture, a new viewer, a keyframe request
  bool changed = false;                        // the screen changed since the last grab

  // Sleeps until `until` unless the token is cancelled first (then false).
  auto sleep_until = [&](Clock::time_point until) {
    while (!token.is_cancelled()) {
      auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) {
        return true;
      }
      if (token.wait_for(std::min<Clock::duration>(left, SLICE))) {
        return false;
      }
    }
    return false;
  };

  std::optional<Clock::time_point> unwatched_since;  // since when nobody watches
  bool released = false;                             // what the grabber kept was let go
  while (!token.is_cancelled()) {
    if (!shared->watched()) {
      // Nobody takes pictures: no grab and no encoder until somebody comes,
      // and the last picture is no longer known to show the screen.
      shared->jpeg_current.store(false);
      h264_encoder.reset();
      const auto now = Clock::now();
      if (!unwatched_since) {
        unwatched_since = now;
      }
      const auto release_at = *unwatched_since + RELEASE_AFTER;
      if (!released && now >= release_at) {
        grabber = platform::ScreenGrabber{};
        downscale_pool.reset();
        ::malloc_trim(0);
        released = true;
        qlog::debug(TARGET, "capture: 見ている人がいないので画像のバッファを手放しました");
      }
      const Clock::duration limit = released ? Clock::duration(std::chrono::hours(1)) : release_at - now;
      if (wake->wait_for(limit)) {
        (void)wake->take();
      }
      grab_now = true;
      continue;
    }
    unwatched_since.reset();
    released = false;
    if (shared->h264_tx.receiver_count() == 0) {
      h264_encoder.reset();  // its session and buffers go with the last WebRTC viewer
    }
    if (!grab_now && monitor && !fixed) {
      const auto repeat_at = *last_grab + REPEAT_AFTER;
      auto limit = std::max<Clock::duration>(repeat_at - Clock::now(), Clock::duration::zero());
      auto r = grabber.wait_change(monitor->id, limit, *wake);
      if (!r) {
        if (reports.failed(r.error().chain(), Clock::now())) {
          qlog::warn(TARGET, "capture({}): 画面の変化が分からないので毎フレーム取得します: {}", grabber.label(), r.error().chain());
        }
        changed = true;
      } else {
        if (reports.succeeded()) {
          qlog::info(TARGET, "capture({}): 画面の変化が分かるようになりました", grabber.label());
        }
        if (*r == platform::ScreenChange::Woken && !wake->take()) {
          continue;
        }
        changed = *r == platform::ScreenChange::Changed;
      }
      grab_now = true;
      continue;  // cancelled or left alone meanwhile: looked at again first
    }
    // Never more than one picture a tick.
    if (last_grab && !sleep_until(*last_grab + tick)) {
      break;
    }
    if (fixed) {
      changed = true;
    }
    grab_now = false;
    const auto start = Clock::now();
    last_grab = start;
    [&] {
      if (!monitor) {
        auto found = find_monitor(display, display_id);
        if (!found) {
          warn(found.error());
          return;
        }
        monitor = std::move(*found);
        display_id = monitor->id;
      }
      auto image = grabber.grab_picture(monitor->id);
      if (!image) {
        warn(std::move(image).error().context("grab " + monitor->name));
        monitor.reset();  // looked up again by id on the next tick
        return;
      }
      if (failure.succeeded()) {
        qlog::info(TARGET, "capture({}): {} を取得できるようになりました", grabber.label(), monitor->name);
      }
      RawFrame frame;
      frame.source = grabber.label();
      frame.width = image->width;
      frame.height = image->height;
      frame.bgra = image->bgra;
      // Shared by both encoders and kept by the grabber, never copied.
      frame.pixels = std::move(image->pixels);
      Changes changes;
      if (image->changed) {
        changes.emplace();
        for (const auto& r : *image->changed) {
          changes->push_back(Rect{r.x, r.y, r.width, r.height});
        }
      }
      auto fit = FIT_SIZE.load(std::memory_order_relaxed);
      if (auto to = fit_target(fit, frame.width, frame.height)) {
        if (!downscale_pool) {
          downscale_pool = std::make_unique<WorkerPool>(downscale_workers());
        }
        frame.pixels = rt::shared_buffer(downscale(*frame.pixels, {frame.width, frame.height}, *to, *downscale_pool));
        frame.width = to->width;
        frame.height = to->height;
        changes.reset();  // scaled: where it changed is not worked out
      }
      frame.capture_ms = ms_since(start);

      const bool mjpeg = shared->mjpeg_viewers.load() > 0;
      if (shared->h264_tx.receiver_count() > 0 && !token.is_cancelled()) {
        if (!h264_encoder) {
          h264_encoder.emplace(h264::Encoder::spawn(shared, fps));
        }
        (void)h264_encoder->send(h264::EncInput{frame.pixels, frame.width, frame.height, frame.bgra, std::move(changes)});
        if (!mjpeg && changed) {
          // No JPEG is encoded to compare: the change is told here.
          shared->mark_change();
        }
      } else {
        // This picture's changes never reach it: it starts over whole.
        h264_encoder.reset();
      }
      if (mjpeg) {
        mailbox->put(std::move(frame));
      } else {
        shared->jpeg_current.store(false);  // only WebRTC watches
      }
    }();
    changed = false;
  }
}

}  // namespace capture::macos_backend
