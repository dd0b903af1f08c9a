// Connection info, network check, permissions and the key regeneration route.

#include <cstdio>

#include "lang/lang.h"
#include "platform/permissions.h"
#include "rt/logging.h"
#include "rt/runtime.h"
#include "server/auth.h"
#include "server/checks.h"
#include "server/handlers.h"
#include "server/iface.h"
#include "server/qr.h"
#include "server/reply.h"
#include "settings/settings.h"

namespace server {

namespace netcheck {

// Emits the four fields under their member names, so renaming a key here changes what clients of
// the route read.
rt::Json NetCheck::to_json() const {
  return rt::Json{{"category", category}, {"firewall", firewall}, {"firewallUdp", firewallUdp}, {"name", name}};
}

NetCheck check(const std::optional<std::string>& address) {
  (void)address;
  // The answer is the struct's defaults: "unknown" for the category and both firewall states, and
  // an empty name.
  return NetCheck{};
}

}  // namespace netcheck

namespace permissions {

// An empty text leaves its key out instead of sending "". With capture denied as "wayland" and
// input granted, the reply holds the two states and screenCaptureReason, nothing else.
rt::Json Permissions::to_json() const {
  rt::Json out{{"accessibility", accessibility ? "granted" : "denied"},
               {"screenCapture", screen_capture ? "granted" : "denied"}};
  if (!screen_capture && !screen_capture_reason.empty()) {
    out["screenCaptureReason"] = screen_capture_reason;
  }
  if (!accessibility && !accessibility_reason.empty()) {
    out["accessibilityReason"] = accessibility_reason;
  }
  if (screen_capture && !screen_capture_limit.empty()) {
    out["screenCaptureLimit"] = screen_capture_limit;
  }
  return out;
}

namespace macos_impl {

namespace {
// The switch has no default label, so a compiler that checks enum switches can point out a newly
// added block; the return after it covers a value outside the enum.
std::string reason_text(platform::CaptureBlock b) {
  switch (b) {
    case platform::CaptureBlock::Clear: return "";
    case platform::CaptureBlock::NoDisplay: return "no-display";
    case platform::CaptureBlock::WaylandSession: return "wayland";
    case platform::CaptureBlock::GrabFails: return "unreadable";
    case platform::CaptureBlock::PortalNoCast: return "portal-no-cast";
  }
  return "";
}

std::string reason_text(platform::InputBlock b) {
  switch (b) {
    case platform::InputBlock::Clear: return "";
    case platform::InputBlock::NoXTest: return "no-xtest";
    case platform::InputBlock::PortalNoInput: return "portal-no-input";
  }
  return "";
}
}  // namespace

// The result is filled by position, so the order here must follow the fields of Permissions: the
// two flags, the two reasons, the limit. Three of them are strings and would swap without a
// compile error. A block value is looked at only when its permission is denied. Capture granted
// without virtual display support gives "portal-no-virtual".
Permissions check() {
  auto p = platform::permissions();
  return Permissions{p.screen_capture, p.accessibility, p.screen_capture ? "" : reason_text(p.capture_block),
                     p.accessibility ? "" : reason_text(p.input_block),
                     p.screen_capture && !p.virtual_display ? "portal-no-virtual" : ""};
}

void request(std::string_view which) {
  if (which != "screen-capture" && which != "accessibility") {
    return;
  }
  // A false return is only logged; the caller gets no result to act on.
  if (!platform::request_permission(which)) {
    qlog::info("quillmar::server::permissions::macos_impl",
               "permissions: {} の設定画面はこの環境にはありません", which);
  }
}

}  // namespace macos_impl

}  // namespace permissions

// The key goes in as the query's "key" value, one of the places where the guard looks for it.
// Being hexadecimal, it needs no escaping.
std::string mobile_url(std::string_view host, std::uint16_t port, std::string_view key) {
  return fmt::format("http://{}:{}/mobile?key={}", host, port, key);
}

rt::Task<Response> info_handler(Ctx ctx, InfoQuery q) {
  auto ips = iface::macos_impl::local_ipv4_addrs();
  // The address asked for wins, then the first local one, then loopback, so there is a URL even
  // without a network. An address from the query need not appear in "ips".
  std::string ip = q.ip ? *q.ip : (ips.empty() ? std::string("127.0.0.1") : ips.front().ip);
  auto url = mobile_url(ip, ctx.state.port, auth::current_key());
  // Stays null when no QR image could be made; the reply still carries the URL as text.
  rt::Json qr = nullptr;
  if (auto d = qr::data_url(url)) {
    qr = std::move(*d);
  }
  rt::Json last = nullptr;
  // Settings are an extra here: a failed read leaves lastMobileIp null and the rest of the reply
  // still goes out.
  try {
    auto stored = co_await rt::run_blocking([] { return settings::Settings::read(); });
    if (stored && stored->last_mobile_ip) {
      last = *stored->last_mobile_ip;
    }
  } catch (const std::exception& e) {
    qlog::warn("quillmar::server", "settings read for /api/info failed: {}", e.what());
  }
  rt::Json list = rt::Json::array();
  for (const auto& e : ips) {
    list.push_back(e.to_json());
  }
  co_return json_reply(rt::Json{{"ip", ip}, {"ips", std::move(list)}, {"lastMobileIp", std::move(last)},
                                {"mobileUrl", url}, {"qr", std::move(qr)}});
}

rt::Task<Response> netcheck_handler(Ctx ctx, InfoQuery q) {
  (void)ctx;
  std::optional<std::string> address = q.ip;
  if (!address) {
    auto ips = iface::macos_impl::local_ipv4_addrs();
    if (!ips.empty()) {
      address = ips.front().ip;
    }
  }
  // The address is captured by value, so the blocking thread works on its own copy.
  auto result = co_await rt::run_blocking([address] { return netcheck::check(address); });
  co_return json_reply(result.to_json());
}

rt::Task<Response> permissions_handler(Ctx ctx) {
  (void)ctx;
  auto p = co_await rt::run_blocking([] { return permissions::macos_impl::check(); });
  co_return json_reply(p.to_json());
}

rt::Task<Response> permissions_request_handler(Ctx ctx, PermissionQuery q) {
  (void)ctx;
  // The closure owns the text, which keeps the view given to request() valid for the whole call.
  // The reply says the request was passed on, not that anything was granted.
  co_await rt::run_blocking([which = std::move(q.which)] { permissions::macos_impl::request(which); });
  co_return json_reply(rt::Json{{"ok", true}});
}

namespace {

constexpr lang::Texts PHONE_ADDRESS = {"スマホで開くアドレス: ", "Address to open on the phone: ",
                                      "스마트폰에서 열 주소: "};

}  // namespace

rt::Task<Response> key_regenerate_handler(Ctx ctx) {
  // The key alone is not enough for this route: the peer must also be on this computer.
  if (!auth::is_loopback(ctx.peer)) {
    co_return text_reply(http::status::forbidden, ONLY_ON_THIS_COMPUTER);
  }
  auto saved = co_await rt::run_blocking([] { return auth::regenerate_key(); });
  // The old key is still in use at this point, so connected phones stay connected and the reply
  // explains the failure.
  if (!saved) {
    co_return json_reply(rt::Json{{"error", saved.error().chain()}, {"ok", false}});
  }
  qlog::info("quillmar::server::auth", "接続キーを作り直しました");
  // Without a window (headless) the terminal is where the user finds the
  // phone's new address, as scripts/run printed the first one.
  auto ips = iface::macos_impl::local_ipv4_addrs();
  std::string host = ips.empty() ? std::string("localhost") : ips.front().ip;
  // The key must be read after regenerate_key() has installed the new one, or the printed address
  // would carry the old key.
  const std::string line = std::string(lang::pick(PHONE_ADDRESS, lang::os())) +
                           mobile_url(host, ctx.state.port, auth::current_key()) + "\n";
  std::fputs(line.c_str(), stdout);
  // Output to a pipe or a file is buffered, so without the flush the line could appear much later.
  std::fflush(stdout);
  co_return json_reply(rt::Json{{"ok", true}});
}

}  // namespace server
