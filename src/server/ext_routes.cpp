/*
 * Carries calls between the server and its extensions in both directions. Inward, the handlers
 * list and switch extensions and forward API calls through the hub's extension object, turning its
 * results into replies. Outward, extension_router gives extensions a function that runs their
 * calls through the server's own route table in process. Such a call is dressed as a local request
 * with the current key, and it needs the table to be alive when it starts.
 */
#include "server/ext_routes.h"

#include <string.h>

#include "ext/extensions.h"
#include "hub/hub.h"
#include "hub/protocol/protocol.h"
#include "server/auth.h"
#include "server/reply.h"
#include "server/router.h"

namespace server {

namespace {

// Shown as "unavailable" in the list when an extension was found without an executable.
constexpr std::string_view NOT_HERE = "この OS には対応していません";

// Stopped leaves the switch for the last return, so a value outside the enum also reads as
// "stopped".
std::string_view state_name(ext::ExtInfo::State s) {
  switch (s) {
    case ext::ExtInfo::State::Running:
      return "running";
    case ext::ExtInfo::State::Ended:
      return "ended";
    case ext::ExtInfo::State::Stopped:
      break;
  }
  return "stopped";
}

// How an extension that ended by itself ended: {"code"}, or {"signal", "name"}.
rt::Json exit_json(const std::optional<ext::ExitStatus>& exit) {
  if (!exit) {
    return nullptr;
  }
  if (!exit->signalled) {
    return rt::Json{{"code", exit->value}};
  }
  // The C library gives the name without its prefix, and null for a number it does not know: 9
  // gives "KILL", sent as "SIGKILL". An unknown signal keeps its number and gets an empty name.
  const char* abbrev = ::sigabbrev_np(exit->value);
  return rt::Json{{"name", abbrev != nullptr ? "SIG" + std::string(abbrev) : std::string()}, {"signal", exit->value}};
}

rt::Json list_item(const ext::ExtInfo& e) {
  const auto& m = e.found.manifest;
  // Null unless the manifest has both a ui part and a settings size in it.
  rt::Json size = nullptr;
  if (m.ui && m.ui->settings_size) {
    size = rt::Json{{"height", m.ui->settings_size->height}, {"width", m.ui->settings_size->width}};
  }
  auto text_or_null = [](const std::optional<std::string>& s) { return s ? rt::Json(*s) : rt::Json(nullptr); };
  // An extension without a ui part still has every key: panel, settings and settingsSize are null
  // and panelVideo is false.
  return rt::Json{
      {"connected", e.connected},
      {"enabled", e.enabled},
      {"exit", exit_json(e.exit)},
      {"id", m.id},
      {"name", m.name},
      {"names", rt::Json(m.names)},
      {"panel", m.ui ? text_or_null(m.ui->panel) : rt::Json(nullptr)},
      {"panelVideo", m.ui && m.ui->panel_video},
      {"settings", m.ui ? text_or_null(m.ui->settings) : rt::Json(nullptr)},
      {"settingsSize", std::move(size)},
      {"state", state_name(e.state)},
      {"unavailable", e.found.exe ? rt::Json(nullptr) : rt::Json(NOT_HERE)},
      {"version", m.version},
  };
}

}  // namespace

rt::Task<Response> ext_list_handler(Ctx ctx) {
  rt::Json list = rt::Json::array();
  for (const auto& e : ctx.state.hub->ext.list()) {
    list.push_back(list_item(e));
  }
  co_return json_reply(list);
}

rt::Task<Response> ext_enable_handler(Ctx ctx, ExtEnableParams p) {
  auto& hub = *ctx.state.hub;
  // An absent restart counts as false. An empty result becomes the 404 below; other outcomes,
  // failures included, come back as JSON.
  auto result = co_await hub.ext.set_enabled(std::string(ctx.params.get("id")), p.enabled, p.restart.value_or(false));
  if (!result) {
    co_return text_reply(http::status::not_found, "not found");
  }
  // A result without "ok" counts as failed. Phones are told only of a successful switch, and
  // before the caller gets the reply.
  if (result->value("ok", false)) {
    co_await hub.send_to_mobiles(hub::protocol::ExtChanged{}.write());
  }
  co_return json_reply(*result);
}

rt::Task<Response> ext_api_handler(Ctx ctx) {
  // Measured in a statement of its own because the next one moves the body away, and the order in
  // which call arguments are evaluated is not fixed.
  const std::size_t bytes = ctx.req.body().size();
  auto body = co_await rt::run_sized(bytes, [text = std::move(ctx.req.body())]() mutable {
    return ext::forwarded_body(std::move(text));
  });
  // The last argument tells the extension side whether the caller is on this computer.
  auto reply = co_await ctx.state.hub->ext.forward_api(std::string(ctx.params.get("id")),
                                                       std::string(ctx.req.method_string()),
                                                       std::string(ctx.params.get("path")), std::move(body),
                                                       auth::is_loopback(ctx.peer));
  auto status = static_cast<http::status>(reply.status);
  // A status that carries no content (204, 304) goes on without the body
  // the extension may have given with it.
  if (!reply.body || status == http::status::no_content || status == http::status::not_modified) {
    co_return empty_reply(status);
  }
  co_return json_reply(*reply.body, status);
}

namespace {

// One call through the table; a coroutine taking its state by value, so the
// call never reads the router object that started it.
rt::Task<ext::ApiResponse> call_through(std::weak_ptr<const RouteTable> weak, ext::ApiRequest call) {
  // The strong reference lasts until the coroutine ends, so the table cannot disappear while the
  // call is awaited.
  auto table = weak.lock();
  if (!table) {
    co_return ext::ApiResponse{static_cast<unsigned>(http::status::service_unavailable), R"({"error":"server stopped"})"};
  }
  Request req;
  req.version(11);
  req.method_string(call.method);
  req.target(call.target);
  // Host and key are what the guard asks for, so the call passes it like an outside request. The
  // key is read anew for each call and so follows a regeneration.
  req.set(http::field::host, "localhost");
  req.set("x-quillmar-key", auth::current_key());
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(call.body);
  // Sets the length header from the body, so it must come after the body is in place.
  req.prepare_payload();
  Response res = co_await table->call(Peer(asio::ip::address_v4::loopback(), 0), std::move(req));
  co_return ext::ApiResponse{res.result_int(), std::move(res.body())};
}

}  // namespace

ext::Router extension_router(std::shared_ptr<const RouteTable> table) {
  // Held weakly: the hub keeps the router and the table keeps the hub, so a
  // strong reference would keep all three alive after the server ends.
  return [weak = std::weak_ptr<const RouteTable>(table)](ext::ApiRequest call) {
    // Each call gets its own copy of the weak reference, so the router can be used again and a
    // running call does not depend on it.
    return call_through(weak, std::move(call));
  };
}

}  // namespace server
