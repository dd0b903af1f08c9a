// The desktop page, the phone page, their manifest, fonts and icons, with the
// key, language and platform filled in per request.

#include "lang/lang.h"
#include "public/pages.h"
#include "rt/logging.h"
#include "rt/runtime.h"
#include "server/auth.h"
#include "server/handlers.h"
#include "server/reply.h"
#include "server/target.h"
#include "settings/settings.h"

namespace server {

namespace {

constexpr std::string_view HTML = "text/html; charset=utf-8";
// The two pages frame only extension pages, never themselves: no other page
// may frame them (the desktop page carries the key, and a framed page would
// register as the desktop).
constexpr std::string_view NO_FRAMING = "frame-ancestors 'none'";
constexpr std::string_view ONE_DAY = "max-age=86400";

// Edits in place and resumes the search behind the inserted text, so a replacement that contains
// `from` is not expanded again. `from` must not be empty, since an empty pattern would match
// endlessly.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The address of the icon carries the key itself, as the manifest is the only place the browser
// learns it from.
rt::Json manifest_icon(int size, std::string_view key) {
  return rt::Json{{"sizes", fmt::format("{}x{}", size, size)},
                  {"src", fmt::format("/icon/{}.png?key={}", size, key)},
                  {"type", "image/png"}};
}

// A missing asset gives a 404 without the cache header, so the day-long lifetime applies only to
// bytes that were found.
Response asset_reply(std::optional<std::string_view> bytes, std::string_view content_type) {
  if (!bytes) {
    return text_reply(http::status::not_found, "not found");
  }
  auto r = bytes_reply(http::status::ok, content_type, std::string(*bytes));
  r.set(http::field::cache_control, ONE_DAY);
  return r;
}

// Remembers the address a phone reached us under, without holding up the page.
void remember_mobile_address(const rt::Executor& ex, std::string ip) {
  // The task owns its copy of the address because it may run after the handler has finished.
  rt::blocking_pool(ex).post([ip = std::move(ip)] {
    auto current = settings::Settings::read();
    // An unchanged address causes no write on repeated page loads. If the settings cannot be read,
    // the update is still attempted.
    if (current && current->last_mobile_ip == ip) {
      return;
    }
    (void)settings::Settings::update([&](settings::Settings& s) { s.last_mobile_ip = ip; });  // a failure is logged
  });
}

}  // namespace

// Gives the IPv4 address in a Host header, or nothing. "localhost:8000" is cut to "localhost" and
// "[::1]:80" to "[::1]"; neither parses as IPv4, so both yield nothing. Loopback is refused
// because it names only the machine itself and is no use to a phone.
std::optional<std::string> mobile_address_from_host(std::string_view host) {
  if (!visible_ascii(host)) {
    return std::nullopt;
  }
  // The port is optional: without a colon the whole header is taken as the host.
  auto colon = host.rfind(':');
  auto part = colon == std::string_view::npos ? host : host.substr(0, colon);
  auto ip = parse_ipv4_strict(part);
  if (!ip || (*ip)[0] == 127) {
    return std::nullopt;
  }
  return fmt::format("{}.{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);
}

rt::Task<Response> host_handler(Ctx ctx) {
  (void)ctx;
  // Works on a copy, since the substitutions below edit the text for this one request.
  std::string page(pages::desktop_page());
  // The key is fetched anew for each request, so a page loaded after a key change carries the new
  // one.
  replace_all(page, "%%QUILLMAR_KEY%%", auth::current_key());
  replace_all(page, "%%QUILLMAR_LANG%%", lang::code(lang::os()));
  replace_all(page, "%%QUILLMAR_OS%%", OS_NAME);
  auto r = bytes_reply(http::status::ok, HTML, std::move(page));
  r.set("content-security-policy", NO_FRAMING);
  r.set("referrer-policy", NO_REFERRER);
  co_return r;
}

rt::Task<Response> mobile_handler(Ctx ctx) {
  // Only a side effect: a missing header, a host name or loopback leaves the stored address alone,
  // and the page is served either way.
  if (auto host = ctx.req.find(http::field::host); host != ctx.req.end()) {
    if (auto ip = mobile_address_from_host(host->value())) {
      remember_mobile_address(co_await asio::this_coro::executor, std::move(*ip));
    }
  }
  std::string page(pages::phone_page());
  replace_all(page, "%%QUILLMAR_KEY%%", auth::current_key());
  replace_all(page, "%%QUILLMAR_OS%%", OS_NAME);
  auto r = bytes_reply(http::status::ok, HTML, std::move(page));
  r.set("permissions-policy", "fullscreen=*");
  r.set("content-security-policy", NO_FRAMING);
  // The page's own address can hold the key in its query, as the manifest's start_url does, and
  // the referrer policy governs whether that address is passed along with further requests.
  r.set("referrer-policy", NO_REFERRER);
  co_return r;
}

rt::Task<Response> manifest_handler(Ctx ctx) {
  (void)ctx;
  // Read once, so that both icons and start_url agree even if the key changes while the manifest
  // is being built.
  auto key = auth::current_key();
  rt::Json m = {
      {"background_color", "#000000"},
      {"display", "fullscreen"},
      {"icons", rt::Json::array({manifest_icon(192, key), manifest_icon(512, key)})},
      {"name", "Quillmar"},
      {"scope", "/"},
      {"short_name", "Quillmar"},
      {"start_url", "/mobile?key=" + key},
      {"theme_color", "#000000"},
  };
  auto r = bytes_reply(http::status::ok, "application/manifest+json", rt::dump(m));
  // The manifest embeds the key, so a browser must check back before reusing a stored copy;
  // otherwise it could go on using an old key.
  r.set(http::field::cache_control, "no-cache");
  co_return r;
}

// The name includes the extension, as in "192.png"; an unknown one becomes the 404 of asset_reply.
rt::Task<Response> icon_handler(Ctx ctx) { co_return asset_reply(pages::icon(ctx.params.get("name")), "image/png"); }

rt::Task<Response> favicon_handler(Ctx ctx) {
  (void)ctx;
  co_return asset_reply(pages::icon("192.png"), "image/png");
}

rt::Task<Response> font_handler(Ctx ctx) { co_return asset_reply(pages::font(ctx.params.get("name")), "font/woff2"); }

}  // namespace server
