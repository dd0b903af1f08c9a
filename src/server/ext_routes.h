#pragma once
// The extension routes: the list, the switch, calls forwarded to an
// extension, and the files of its pages.

#include <string_view>
#include <tuple>

#include <memory>

#include "ext/extensions.h"
#include "server/records.h"
#include "server/routes.h"

namespace server {

struct ExtEnableParams {
  bool enabled = false;
  // With `enabled`: start it again when it is on but not running (it ended).
  std::optional<bool> restart;
  static constexpr std::string_view NAME = "ExtEnableParams";
  static constexpr auto fields() {
    return std::tuple{Field<ExtEnableParams, bool>{"enabled", &ExtEnableParams::enabled},
                      Field<ExtEnableParams, std::optional<bool>>{"restart", &ExtEnableParams::restart}};
  }
};

// GET /api/ext, POST /api/ext/:id.
rt::Task<Response> ext_list_handler(Ctx ctx);
rt::Task<Response> ext_enable_handler(Ctx ctx, ExtEnableParams p);
// Every method of /api/ext/:id/*path.
rt::Task<Response> ext_api_handler(Ctx ctx);

// GET /ext-ui/:key/:id/ and /ext-ui/:key/:id/*path.
rt::Task<Response> ext_ui_index_handler(Ctx ctx);
rt::Task<Response> ext_ui_handler(Ctx ctx);

class RouteTable;
// What the extensions' API calls run through: `table` in process, each call
// with host "localhost", the access key of the moment, a JSON content type
// and the peer 127.0.0.1 port 0. Once the table is gone a call answers 503.
ext::Router extension_router(std::shared_ptr<const RouteTable> table);

// The content type of an extension page file, by its name's extension.
std::string_view ext_ui_content_type(std::string_view file_name);

}  // namespace server
