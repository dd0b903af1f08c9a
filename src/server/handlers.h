#pragma once
// The route handlers of the server module (the pages, the access key, the
// connection info, the network check and the permissions).

#include "server/records.h"
#include "server/routes.h"

namespace server {

// Pages, fonts, icons, manifest.
rt::Task<Response> host_handler(Ctx ctx);
rt::Task<Response> mobile_handler(Ctx ctx);
rt::Task<Response> manifest_handler(Ctx ctx);
rt::Task<Response> icon_handler(Ctx ctx);
rt::Task<Response> font_handler(Ctx ctx);
// The icon browsers ask for by themselves, served without the key.
rt::Task<Response> favicon_handler(Ctx ctx);

// POST /api/key/regenerate (only from this machine).
rt::Task<Response> key_regenerate_handler(Ctx ctx);

// GET /api/info, GET /api/netcheck.
rt::Task<Response> info_handler(Ctx ctx, InfoQuery q);
rt::Task<Response> netcheck_handler(Ctx ctx, InfoQuery q);

// GET /api/permissions, POST /api/permissions/request?which=...
rt::Task<Response> permissions_handler(Ctx ctx);
rt::Task<Response> permissions_request_handler(Ctx ctx, PermissionQuery q);

// The platform word the pages and manifests use on this build.
inline constexpr std::string_view OS_NAME = "linux";

// The phone address the QR code carries.
std::string mobile_url(std::string_view host, std::uint16_t port, std::string_view key);

// What GET /mobile stores as "lastMobileIp" for a Host header: a dotted-decimal
// IPv4 address outside 127/8; nothing for anything else.
std::optional<std::string> mobile_address_from_host(std::string_view host);

}  // namespace server
