// POST /api/save-download: the body into the Downloads folder under a
// cleaned, free name.

#include "rt/runtime.h"
#include "server/reply.h"
#include "server/transfer_routes.h"
#include "transfer/names.h"
#include "transfer/jobs/save.h"

namespace server {

namespace {
Response failed(std::string_view message, http::status status) {
  return json_reply(rt::Json{{"error", message}, {"ok", false}}, status);
}
}  // namespace

Response save_download_too_large() {
  return failed("ファイルが大きすぎます（256MB まで）", http::status::payload_too_large);
}

rt::Task<Response> save_download_handler(Ctx ctx, SaveDownloadParams p) {
  auto name = transfer::safe_file_name(p.name.value_or(""));
  std::optional<rt::Result<std::filesystem::path>> saved;
  try {
    saved = co_await rt::run_blocking(
        [name = std::move(name), body = std::move(ctx.req.body())] { return transfer::save_download(name, body); });
  } catch (const std::exception&) {
    // The save job failed unexpectedly: answered as a failed save below.
  }
  if (!saved) {
    co_return failed(transfer::NOT_SAVED, http::status::internal_server_error);
  }
  if (!*saved) {
    co_return failed(saved->error().message, http::status::internal_server_error);
  }
  const auto& path = saved->value();
  co_return json_reply(rt::Json{{"name", path.filename().string()}, {"ok", true}, {"path", path.string()}});
}

}  // namespace server
