#pragma once
// The hub's routes: "/ws", the state object and the switches, and the set-up
// state with its retry.

#include "server/records.h"
#include "server/routes.h"

namespace server {

// GET /ws: the page's WebSocket session with the hub.
rt::Task<void> ws_handler(WsUpgrade up);

// GET /api/state and the switches.
rt::Task<Response> state_handler(Ctx ctx);
rt::Task<Response> cursor_handler(Ctx ctx, CursorParams p);
rt::Task<Response> pen_handler(Ctx ctx, PenParams p);
rt::Task<Response> high_fps_handler(Ctx ctx, HighFpsParams p);
rt::Task<Response> panel_view_handler(Ctx ctx, PanelViewParams p);

// GET /api/setup, POST /api/setup/retry.
rt::Task<Response> setup_handler(Ctx ctx);
rt::Task<Response> setup_retry_handler(Ctx ctx);

// The set-up state as GET /api/setup answers it.
rt::Json setup_state_json(const setup::State& state);

}  // namespace server
