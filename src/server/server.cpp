#include "server/server.h"

#include "ext/extensions.h"
#include "hub/hub.h"
#include "hub/timers.h"
#include "rt/logging.h"
#include "rt/memory.h"
#include "rt/runtime.h"
#include "rtc/rtc.h"
#include "server/auth.h"
#include "server/ext_routes.h"
#include "server/http.h"
#include "server/router.h"
#include "server/table.h"
#include "settings/settings.h"
#include "transfer/jobs/import.h"

namespace server {

rt::Task<rt::Result<void>> Server::run() {
  auto ex = co_await asio::this_coro::executor;
  rt::return_large_blocks();  // what a large message takes goes back when it does

  // ---- The hub -------------------------------------------------------------
  // From the three switches of settings.json, the WebRTC object and the
  // extension entries (loaded before the hub exists). Its timers (report_screen_activity,
  // report_cursor, watch_display) are spawned here with weak references. Its
  // routes are lines in server/table.cpp.
  hub::HubParts parts;
  parts.ex = ex;
  parts.ext = co_await rt::run_blocking([] { return ext::Extensions::load(); });
  parts.vd = vd;
  parts.capture = capture;
  parts.setup = setup;
  parts.rtc = std::make_shared<rtc::Rtc>(capture);
  parts.switches = co_await rt::run_blocking([] { return hub::read_switches(); });
  parts.fps = fps;
  parts.injector = std::make_shared<input::Injector>();
  auto hub = std::make_shared<hub::Hub>(std::move(parts));
  hub::spawn_timers(hub);
  this->hub->set(hub);
  // ---------------------------------------------------------------------------

  co_await rt::run_blocking([] {
    settings::remove_leftovers();
    transfer::remove_import_leftovers();
    auth::load_or_create_key();
  });

  AppState state{vd, capture, hub, setup, port};
  auto table = std::make_shared<const RouteTable>(app_routes(), std::move(state));

  qlog::debug("quillmar::server", "open files: up to {}", raise_file_limit());
  tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
  qlog::info("quillmar::server", "listening on http://{}:{}", endpoint.address().to_string(), endpoint.port());
  auto acceptor = listen(ex, endpoint);
  if (!acceptor) {
    co_return std::move(acceptor).error();
  }

  // ---- Extension wiring ----------------------------------------------------
  // The extension-to-hub channel, the finished route table for the
  // extensions' API calls and ext::ENTRIES go in first; then the enabled
  // extensions start, and only then the hub's relay task.
  {
    auto [to_hub, from_extensions] = rt::unbounded<ext::HubMessage>();
    co_await rt::run_blocking([ext = hub->ext, ex, to_hub = std::move(to_hub), routes = extension_router(table)] {
      ext.start(ex, to_hub, routes);
    });
    rt::spawn(ex, hub::Hub::start_extensions(hub, std::move(from_extensions)), "extension relay");
  }
  // ---------------------------------------------------------------------------

  co_return co_await serve(std::move(*acceptor), std::move(table));
}

}  // namespace server
