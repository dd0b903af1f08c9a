// The files of an extension's pages, read-only, from its page folder.

#include <algorithm>

#include "ext/extensions.h"
#include "hub/hub.h"
#include "rt/beneath.h"
#include "rt/runtime.h"
#include "server/ext_routes.h"
#include "server/reply.h"

namespace server {

namespace {

// Pages, scripts and pictures are small; a larger file is not one of them.
constexpr std::uint64_t PAGE_FILE_LIMIT = 64u << 20;

Response not_found() { return text_reply(http::status::not_found, "not found"); }

rt::Task<Response> ext_ui_file(const AppState& state, std::string_view id, std::string path) {
  // A table served without a hub (the server's own tests) has no extensions.
  auto entry = state.hub ? state.hub->ext.info(id) : std::nullopt;
  if (!entry || !entry->enabled) {
    co_return not_found();
  }
  const auto& found = entry->found;
  if (!found.exe || !found.ui_dir) {
    co_return not_found();
  }
  if (path.empty() || path.back() == '/') {
    path += "index.html";
  }
  auto file = ext::manifest::inside(*found.ui_dir, path);
  if (!file || !found.manifest.ui) {
    co_return not_found();
  }
  // Beneath the extension's own folder, the page folder's own name included:
  // a link anywhere on the way (the page folder itself, a folder in it, the
  // file) is not followed, so nothing outside the extension is ever served.
  auto bytes = co_await rt::run_blocking(
      [folder = found.folder, rel = found.manifest.ui->dir + "/" + path]() -> std::optional<std::string> {
        auto root = rt::open_folder(folder);
        if (!root) {
          return std::nullopt;
        }
        auto text = rt::read_regular_beneath(*root, rel, PAGE_FILE_LIMIT);
        if (!text || text->size() > PAGE_FILE_LIMIT) {
          return std::nullopt;
        }
        return std::move(*text);
      });
  if (!bytes) {
    co_return not_found();
  }
  auto name = file->filename().string();
  auto r = bytes_reply(http::status::ok, ext_ui_content_type(name), std::move(*bytes));
  r.set(http::field::cache_control, "no-cache");
  // The browser keeps to the type the name gives: a picture is never run as a page.
  r.set("X-Content-Type-Options", "nosniff");
  // The page's own address holds the key, and a script's or style's passes it on too.
  r.set("referrer-policy", NO_REFERRER);
  co_return r;
}

}  // namespace

std::string_view ext_ui_content_type(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return "application/octet-stream";
  }
  std::string ext(file_name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},     {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},       {"json", "application/json"},
      {"svg", "image/svg+xml"},                 {"png", "image/png"},
      {"jpg", "image/jpeg"},                    {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                     {"webp", "image/webp"},
      {"ico", "image/x-icon"},                  {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  for (const auto& [e, type] : types) {
    if (e == ext) {
      return type;
    }
  }
  return "application/octet-stream";
}

rt::Task<Response> ext_ui_index_handler(Ctx ctx) {
  co_return co_await ext_ui_file(ctx.state, ctx.params.get("id"), std::string());
}

rt::Task<Response> ext_ui_handler(Ctx ctx) {
  co_return co_await ext_ui_file(ctx.state, ctx.params.get("id"), std::string(ctx.params.get("path")));
}

}  // namespace server
