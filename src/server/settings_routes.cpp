// POST /api/settings/export and /api/settings/import: thin, each hands its
// request to the settings transfer and answers what it yields.

#include "hub/hub.h"
#include "rt/runtime.h"
#include "server/reply.h"
#include "server/transfer_routes.h"
#include "settings/settings.h"
#include "transfer/export.h"
#include "transfer/import.h"
#include "transfer/save.h"

namespace server {

rt::Task<Response> settings_export_handler(Ctx ctx) {
  auto s = co_await rt::run_blocking([] { return settings::Settings::load(); });
  auto targets = ctx.state.hub->ext.transfer_list();
  auto entry = transfer::settings_entry(s, targets);
  std::optional<rt::Result<transfer::Exported>> done;
  try {
    done = co_await rt::run_blocking([targets = std::move(targets), entry = std::move(entry)] {
      return transfer::export_archive(targets, entry);
    });
  } catch (const std::exception&) {
    // The job failed unexpectedly: answered as a failed save below.
  }
  if (!done) {
    co_return json_reply(rt::Json{{"error", transfer::NOT_SAVED}, {"ok", false}});
  }
  co_return json_reply(transfer::export_reply(*done));
}

rt::Task<Response> settings_import_handler(Ctx ctx) {
  co_return json_reply(co_await transfer::import_archive(ctx.state.hub, std::move(ctx.req.body())));
}

}  // namespace server
