#include "capture/grab.h"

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

void grab_loop(std::size_t display, std::uint32_t fps, rt::CancelToken token,
               std::shared_ptr<LatestSlot<RawFrame>> mailbox, SharedRef shared) {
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

  while (!token.is_cancelled()) {
    const auto start = Clock::now();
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
      auto image = grabber.grab(monitor->id);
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
      frame.pixels = std::move(image->pixels);
      auto fit = FIT_SIZE.load(std::memory_order_relaxed);
      if (auto to = fit_target(fit, frame.width, frame.height)) {
        if (!downscale_pool) {
          downscale_pool = std::make_unique<WorkerPool>(downscale_workers());
        }
        frame.pixels = downscale(frame.pixels, {frame.width, frame.height}, *to, *downscale_pool);
        frame.width = to->width;
        frame.height = to->height;
      }
      frame.capture_ms = ms_since(start);

      if (shared->h264_tx.receiver_count() > 0 && !token.is_cancelled()) {
        // The encoder gets the grabbed buffer itself and the mailbox the copy,
        // made while the encoder already converts: the copy of a 1080p
        // picture is off the H.264 path.
        auto pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(frame.pixels));
        if (!h264_encoder) {
          h264_encoder.emplace(h264::Encoder::spawn(shared, fps));
        }
        (void)h264_encoder->send(h264::EncInput{pixels, frame.width, frame.height, false});
        frame.pixels = *pixels;
        if (shared->mjpeg_viewers.load() == 0 && shared->h264_tx.receiver_count() > 0) {
          // JPEG encoding is paused: every picture counts as a change.
          shared->mark_change();
        }
      }
      mailbox->put(std::move(frame));
    }();

    auto elapsed = Clock::now() - start;
    if (elapsed.count() < 0) {
      elapsed = Clock::duration::zero();
    }
    if (elapsed >= tick) {
      continue;
    }
    auto remaining = std::chrono::duration_cast<Clock::duration>(tick) - elapsed;
    while (remaining.count() > 0) {
      auto slice = std::min<Clock::duration>(remaining, SLICE);
      if (token.wait_for(slice)) {
        break;
      }
      remaining -= slice;
    }
  }
}

}  // namespace capture::macos_backend
