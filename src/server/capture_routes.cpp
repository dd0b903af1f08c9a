// POST /api/capture/start and /api/capture/stop: capture outside the
// phone-driven flow. A start names a display the monitor list has, or is
// refused; its frame rate is kept to 1-240.

#include <mutex>

#include "hub/hub.h"
#include "platform/display.h"
#include "rt/numeric.h"
#include "server/media_routes.h"
#include "server/reader.h"
#include "server/reply.h"

namespace server {

rt::Task<Response> capture_start_handler(Ctx ctx) {
  // An unreadable body counts as no body.
  CaptureParams p = read_json_or_none<CaptureParams>(ctx.req).value_or(CaptureParams{});
  std::size_t index = 0;
  if (p.display) {
    index = static_cast<std::size_t>(*p.display);
  } else {
    index = co_await rt::run_blocking([vd = ctx.state.vd] {
      std::lock_guard lk(vd->mu);
      return vd->vd.find_display_index();
    });
  }
  // A display that is not there would leave a session failing at every tick
  // while the state says "streaming".
  auto known = co_await rt::run_blocking([] { return platform::monitors(); });
  if (!known) {
    co_return json_reply(rt::Json{{"error", known.error().chain()}, {"ok", false}});
  }
  if (index >= known->size()) {
    co_return json_reply(rt::Json{{"error", fmt::format("no monitor at index {}", index)}, {"ok", false}});
  }
  std::size_t captured = index;
  if (p.fps) {
    // Only the session: the hub's state and rate and the extensions stay as they are.
    captured = ctx.state.capture.start(co_await asio::this_coro::executor, index, rt::clamp_fps(*p.fps));
  } else {
    captured = co_await ctx.state.hub->start_capture(index);
  }
  // The display actually being captured: a session that already ran keeps its own.
  co_return json_reply(rt::Json{{"display", captured}, {"ok", true}});
}

rt::Task<Response> capture_stop_handler(Ctx ctx) {
  co_await ctx.state.hub->stop_capture();
  co_return json_reply(rt::Json{{"ok", true}});
}

}  // namespace server
