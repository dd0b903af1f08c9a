// POST /api/settings/export and /api/settings/import: each hands its request
// to the settings transfer and answers what it yields; the import's plan is
// applied here, where the hub and the extension host are.

#include <optional>
#include <string>
#include <vector>

#include "hub/hub.h"
#include "hub/protocol/protocol.h"
#include "rt/async_mutex.h"
#include "rt/logging.h"
#include "rt/runtime.h"
#include "server/reply.h"
#include "server/transfer_routes.h"
#include "settings/settings.h"
#include "transfer/jobs/export.h"
#include "transfer/jobs/import.h"
#include "transfer/jobs/save.h"

namespace server {

namespace {

constexpr std::string_view TARGET = "quillmar::transfer";

rt::AsyncMutex& import_lock() {
  static rt::AsyncMutex lock;  // one import at a time
  return lock;
}

// Applies what the archive asks for: every extension that gets files is
// stopped, the files go in for all of them or for none, then the switches,
// the on/off states and the starts. The reply as the import route gives it.
rt::Task<rt::Json> apply_import(hub::Hub& hub, transfer::ImportPlan plan) {
  if (!plan.refusal.is_null()) {
    co_return std::move(plan.refusal);
  }
  const auto& exts = hub.ext;
  std::vector<std::string> reload;  // whose files were written, or tried
  for (const auto& e : plan.extensions) {
    if (e.installed && !e.files.empty()) {
      co_await exts.stop_and_wait(e.id);
      reload.push_back(e.id);
    }
  }
  std::optional<transfer::ImportWritten> written;
  try {
    written = co_await rt::run_blocking([&plan] { return transfer::write_import(plan); });
  } catch (const std::exception& e) {
    qlog::warn(TARGET, "{}: {}", transfer::NOT_RESTORED, e.what());
  }
  if (!written || !written->refusal.is_null()) {
    // Nothing was replaced: the stopped extensions go on as they were.
    for (const auto& id : reload) {
      co_await exts.restart_if_enabled(id);
    }
    rt::Json failed = rt::Json::array();
    if (!written) {
      for (const auto& e : plan.extensions) {
        if (e.installed && !e.files.empty()) {
          failed.push_back(rt::Json{{"id", e.id}, {"name", e.name}, {"reason", transfer::NOT_RESTORED}});
        }
      }
    }
    co_return written ? std::move(written->refusal) : transfer::refused_parts(std::move(failed));
  }

  if (auto v = plan.switches.show_cursor) {
    co_await hub.set_show_cursor(*v);
  }
  if (auto v = plan.switches.pen_pressure) {
    co_await hub.set_pen_pressure(*v);
  }
  if (auto v = plan.switches.high_fps) {
    co_await hub.set_high_fps(*v);
  }
  rt::Json applied = rt::Json::array();
  rt::Json skipped = rt::Json::array();
  for (const auto& e : plan.extensions) {
    if (!e.installed) {
      skipped.push_back(rt::Json{{"id", e.id}, {"reason", transfer::NOT_INSTALLED}});
      continue;
    }
    std::optional<std::string> error;
    if (auto failed = written->errors.find(e.id); failed != written->errors.end()) {
      error = failed->second;
    }
    if (e.enabled) {
      auto reply = co_await exts.set_enabled(e.id, *e.enabled);
      const rt::Json* ok = reply ? rt::member(*reply, "ok") : nullptr;
      if (reply && !(ok != nullptr && ok->is_boolean() && ok->get<bool>()) && !error) {
        const std::string* text = rt::text_member(*reply, "error");
        error = text != nullptr ? *text : std::string(transfer::NOT_SWITCHED);
      }
    }
    // Started again when it is on and not running (also one that had ended).
    co_await exts.restart_if_enabled(e.id);
    if (error) {
      skipped.push_back(rt::Json{{"id", e.id}, {"name", e.name}, {"reason", *error}});
    } else {
      applied.push_back(e.id);
    }
  }
  co_await hub.send_to_mobiles(hub::protocol::ExtChanged{std::move(reload)}.write());
  co_return rt::Json{{"applied", std::move(applied)}, {"ok", true}, {"skipped", std::move(skipped)}};
}

}  // namespace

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
  auto hub = ctx.state.hub;
  auto turn = co_await import_lock().lock();
  // Inflating hundreds of megabytes takes a while: never on an io thread.
  auto plan = co_await rt::run_blocking([body = std::move(ctx.req.body()), targets = hub->ext.transfer_list()]() mutable {
    return transfer::plan_import(std::move(body), targets);
  });
  co_return json_reply(co_await apply_import(*hub, std::move(plan)));
}

}  // namespace server
