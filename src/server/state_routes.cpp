// The hub's JSON routes: thin, each reads its record, calls one hub or set-up
// operation and answers what it yields.

#include "hub/hub.h"
#include "server/hub_routes.h"
#include "server/reply.h"

namespace server {

rt::Task<Response> state_handler(Ctx ctx) { co_return json_reply(co_await ctx.state.hub->state_json()); }

// Passes on what the hub returns, with status 200 whatever it says: that is json_reply's default.
rt::Task<Response> cursor_handler(Ctx ctx, CursorParams p) {
  co_return json_reply(co_await ctx.state.hub->set_show_cursor(p.show));
}

rt::Task<Response> pen_handler(Ctx ctx, PenParams p) {
  co_return json_reply(co_await ctx.state.hub->set_pen_pressure(p.on));
}

rt::Task<Response> high_fps_handler(Ctx ctx, HighFpsParams p) {
  co_return json_reply(co_await ctx.state.hub->set_high_fps(p.on));
}

// Waits for the hub to finish before answering; the reply is fixed and carries nothing from the
// hub.
rt::Task<Response> panel_view_handler(Ctx ctx, PanelViewParams p) {
  co_await ctx.state.hub->set_panel_view(std::move(p.ext));
  co_return json_reply(rt::Json{{"ok", true}});
}

// A state that is neither Preparing nor Failure is reported as ready, so a new alternative of
// setup::State needs its own branch here. A failure's title goes out as "message", the key the
// preparing state uses too.
rt::Json setup_state_json(const setup::State& state) {
  if (const auto* p = std::get_if<setup::Preparing>(&state)) {
    return rt::Json{{"message", p->message}, {"state", "preparing"}};
  }
  if (const auto* f = std::get_if<setup::Failure>(&state)) {
    return rt::Json{{"detail", f->detail}, {"hint", f->hint}, {"message", f->title}, {"state", "failed"}};
  }
  return rt::Json{{"state", "ready"}};
}

rt::Task<Response> setup_handler(Ctx ctx) { co_return json_reply(setup_state_json(ctx.state.setup->state())); }

rt::Task<Response> setup_retry_handler(Ctx ctx) {
  co_return json_reply(rt::Json{{"started", ctx.state.setup->start()}});
}

}  // namespace server
