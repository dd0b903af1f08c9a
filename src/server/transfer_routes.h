#pragma once
// The settings-transfer routes: saving a file into Downloads (this machine
// only), exporting the settings archive into Downloads, importing one.

#include <optional>
#include <string>

#include "server/records.h"
#include "server/routes.h"

namespace server {

struct SaveDownloadParams {
  std::optional<std::string> name;
  static constexpr std::string_view NAME = "SaveDownloadParams";
  static constexpr auto fields() {
    return std::tuple{Field<SaveDownloadParams, std::optional<std::string>>{"name", &SaveDownloadParams::name}};
  }
};

inline constexpr std::size_t SAVE_DOWNLOAD_BODY_LIMIT = 256 * 1024 * 1024;

// POST /api/save-download?name=… with the file as the body.
rt::Task<Response> save_download_handler(Ctx ctx, SaveDownloadParams p);
// The route's own refusal of a body over the limit (413).
Response save_download_too_large();

// POST /api/settings/export: the settings archive into Downloads.
rt::Task<Response> settings_export_handler(Ctx ctx);
// POST /api/settings/import with the archive as the body.
rt::Task<Response> settings_import_handler(Ctx ctx);

}  // namespace server
