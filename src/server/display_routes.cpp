// The display list and the virtual display's routes. Every virtual-display
// operation runs on the blocking pool under the display's own lock; only the
// rotation takes the hub's capture lock.

#include <mutex>

#include "hub/hub.h"
#include "platform/display.h"
#include "rt/numeric.h"
#include "server/media_routes.h"
#include "server/reader.h"
#include "server/reply.h"

namespace server {

namespace {

constexpr std::int32_t DEFAULT_WIDTH = 1920;
constexpr std::int32_t DEFAULT_HEIGHT = 1080;
constexpr std::int32_t DEFAULT_FPS = 60;

// A request with every gap filled, so the handlers below need not deal with optional fields.
struct VdRequest {
  std::int32_t width = DEFAULT_WIDTH;
  std::int32_t height = DEFAULT_HEIGHT;
  std::int32_t fps = DEFAULT_FPS;
};

// The body is optional: anything unreadable counts as no body.
VdRequest vd_request(const Request& req) {
  VdParams p = read_json_or_none<VdParams>(req).value_or(VdParams{});
  // Each field falls back by itself: a body with only a width of 1280 asks for 1280x1080 at 60.
  return VdRequest{p.width.value_or(DEFAULT_WIDTH), p.height.value_or(DEFAULT_HEIGHT), p.fps.value_or(DEFAULT_FPS)};
}

// Brings the rate into 1-240 before it reaches the display: 0 becomes 1 and 500 becomes 240.
std::uint32_t rate(std::int32_t fps) { return rt::clamp_fps(fps); }

}  // namespace

// Call it with the display's lock held, since success reads the live status. A failure echoes the
// size asked for and the rate the caller passes, already clamped.
rt::Json result_json(const rt::Result<void>& result, const vdisplay::macos_backend::VDisplay& vd, std::int32_t width,
                     std::int32_t height, std::uint32_t fps) {
  if (!result) {
    return rt::Json{{"error", result.error().message}, {"fps", fps}, {"height", height}, {"ok", false}, {"width", width}};
  }
  auto v = vd.status().to_json();
  v["ok"] = true;
  return v;
}

rt::Task<Response> displays_handler(Ctx ctx) {
  // The lock is taken on the blocking thread, so waiting for another display operation does not
  // hold up the coroutine's own thread.
  std::size_t captured = co_await rt::run_blocking([vd = ctx.state.vd] {
    std::lock_guard lk(vd->mu);
    return vd->vd.find_display_index();
  });
  auto list = co_await rt::run_blocking([] { return platform::monitors(); });
  rt::Json out = rt::Json::array();
  // When the monitors cannot be listed the reply is an empty array, not an error.
  if (list) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& m = (*list)[i];
      out.push_back(rt::Json{{"height", m.height},
                             {"index", i},
                             {"isIddDriver", i == captured},
                             {"isPrimary", m.primary},
                             {"isVirtual", i == captured},
                             {"width", m.width},
                             {"x", m.x},
                             {"y", m.y}});
    }
  }
  co_return json_reply(out);
}

rt::Task<Response> vd_status_handler(Ctx ctx) {
  // The status is copied out under the lock, so the JSON can be built after the lock is released.
  auto status = co_await rt::run_blocking([vd = ctx.state.vd] {
    std::lock_guard lk(vd->mu);
    return vd->vd.status();
  });
  co_return json_reply(status.to_json());
}

rt::Task<Response> vd_create_handler(Ctx ctx) {
  VdRequest r = vd_request(ctx.req);
  auto reply = co_await rt::run_blocking([vd = ctx.state.vd, r] {
    std::lock_guard lk(vd->mu);
    auto done = vd->vd.create(r.width, r.height, rate(r.fps));
    // Still under the lock of the create, so no other locked operation can change the status in
    // between.
    return result_json(done, vd->vd, r.width, r.height, rate(r.fps));
  });
  co_return json_reply(reply);
}

rt::Task<Response> vd_resize_handler(Ctx ctx) {
  VdRequest r = vd_request(ctx.req);
  auto reply = co_await rt::run_blocking([vd = ctx.state.vd, r] {
    std::lock_guard lk(vd->mu);
    // The test and the action share one lock, so of two resizes arriving together without a
    // display, the second sees what the first created.
    auto done = vd->vd.created ? vd->vd.apply_resolution(r.width, r.height, rate(r.fps))
                               : vd->vd.create(r.width, r.height, rate(r.fps));
    return result_json(done, vd->vd, r.width, r.height, rate(r.fps));
  });
  co_return json_reply(reply);
}

rt::Task<Response> vd_destroy_handler(Ctx ctx) {
  // Capture has to end before the release below; otherwise a session could still be using the
  // display as it goes away.
  co_await ctx.state.capture.stop_and_wait();
  co_await rt::run_blocking([vd = ctx.state.vd] {
    std::lock_guard lk(vd->mu);
    vd->vd.release();
  });
  co_return json_reply(rt::Json{{"ok", true}});
}

// The hub does the work and its JSON is the reply as it stands; no display lock is taken here.
rt::Task<Response> vd_rotate_handler(Ctx ctx) { co_return json_reply(co_await ctx.state.hub->toggle_rotate()); }

}  // namespace server
