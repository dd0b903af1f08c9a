// GET /ws: the accepted Beast WebSocket as the hub session's transport.

#include "server/auth.h"
#include "server/hub_routes.h"
#include "server/ws_transport.h"

namespace server {

rt::Task<void> ws_handler(WsUpgrade up) {
  // Subscribed before anything else, so a key change from now on is seen.
  auto epoch = auth::key_epoch().subscribe();
  bool loopback = auth::is_loopback(up.peer);
  auto h = up.state.hub;
  co_await hub::handle_connection(std::move(h), ws_transport(std::move(up.ws)), std::move(epoch), loopback);
}

}  // namespace server
