// Every route of the application, in one place and in registration order.
// A subsystem adds its routes here, one line each; the guard runs in front of
// all of them (and of the 404 that an unknown path gets).

#include "server/table.h"

#include "server/ext_routes.h"
#include "server/handlers.h"
#include "server/hub_routes.h"
#include "server/media_routes.h"
#include "server/reader.h"
#include "server/reply.h"
#include "server/transfer_routes.h"

namespace server {

namespace {
constexpr std::size_t EXT_API_BODY_LIMIT = 64 * 1024 * 1024;
constexpr std::size_t SETTINGS_IMPORT_BODY_LIMIT = 256 * 1024 * 1024;

// What an extension runs and where its stored secrets go are set from the
// computer alone: a phone reads a configuration and presses, never writes one.
std::vector<Call> extension_writes() {
  return {{http::verb::put, "path", "config"}, {http::verb::put, "path", "secrets"}};
}
}  // namespace

std::vector<Route> app_routes() {
  return {
      get("/", host_handler),
      get("/mobile", mobile_handler),
      get("/manifest.webmanifest", manifest_handler),
      get("/icon/:name", icon_handler),
      get("/font/:name", font_handler),
      get("/favicon.ico", favicon_handler),
      post("/api/key/regenerate", key_regenerate_handler),
      get("/stream", StreamHandler(stream_handler)),
      same_origin_only(get("/ws", WsHandler(ws_handler))),
      get("/api/info", with_query<InfoQuery>(info_handler)),
      get("/api/vd/status", vd_status_handler),
      post("/api/vd/create", vd_create_handler),
      post("/api/vd/resize", vd_resize_handler),
      post("/api/vd/destroy", vd_destroy_handler),
      post("/api/vd/rotate", vd_rotate_handler),
      post_json<CursorParams>("/api/cursor", cursor_handler),
      post_json<PenParams>("/api/pen", pen_handler),
      post_json<HighFpsParams>("/api/high-fps", high_fps_handler),
      get("/api/displays", displays_handler),
      get("/api/netcheck", with_query<InfoQuery>(netcheck_handler)),
      get("/api/permissions", permissions_handler),
      post("/api/permissions/request", with_query<PermissionQuery>(permissions_request_handler)),
      get("/api/state", state_handler),
      get("/api/setup", setup_handler),
      post("/api/setup/retry", setup_retry_handler),
      post("/api/capture/start", capture_start_handler),
      post("/api/capture/stop", capture_stop_handler),
      get("/api/ext", ext_list_handler),
      post_json<PanelViewParams>("/api/panel-view", panel_view_handler),
      post_json<ExtEnableParams>("/api/ext/:id", ext_enable_handler),
      loopback_only(with_limit(any("/api/ext/:id/*path", ext_api_handler), EXT_API_BODY_LIMIT),
                    only_on_this_computer, extension_writes()),
      loopback_only(with_limit(post("/api/save-download", with_query<SaveDownloadParams>(save_download_handler)),
                               SAVE_DOWNLOAD_BODY_LIMIT, save_download_too_large),
                    only_on_this_computer),
      loopback_only(post("/api/settings/export", settings_export_handler), only_on_this_computer),
      loopback_only(with_limit(post("/api/settings/import", settings_import_handler), SETTINGS_IMPORT_BODY_LIMIT),
                    only_on_this_computer),
      get("/ext-ui/:key/:id/", ext_ui_index_handler),
      get("/ext-ui/:key/:id/*path", ext_ui_handler),
  };
}

}  // namespace server
