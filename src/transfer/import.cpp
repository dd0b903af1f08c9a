/*
 * Turns an uploaded archive into changed settings: it unpacks and parses on a blocking thread,
 * checks format and version, sets the switches through the hub, then handles the named extensions
 * one after another. The checks on the archive as a whole come before the first change, so a
 * refusal there leaves everything as it was. Problems with one extension are gathered in an
 * Outcome instead, and the others still go ahead. One lock is held throughout, so two imports
 * cannot mix their stops, writes and restarts.
 */
#include "transfer/import.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hub/hub.h"
#include "hub/protocol/protocol.h"
#include "rt/async_mutex.h"
#include "rt/json_strict.h"
#include "rt/logging.h"
#include "transfer/archive.h"
#include "transfer/export.h"
#include "transfer/fail.h"
#include "transfer/restore.h"
#include "transfer/zip.h"

namespace transfer {

namespace {


rt::Json refusal(std::string_view error) { return rt::Json{{"error", error}, {"ok", false}}; }

// The settings entry as one JSON value, or nothing when it is not one.
std::optional<rt::Json> settings_value(std::string_view text) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.starts_with(bom)) {
    text.remove_prefix(bom.size());
  }
  auto parsed = rt::parse_strict(text, {.max_depth = rt::PEER_DEPTH, .max_bytes = text.size() + rt::MESSAGE_BUILD});
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(parsed->value);
}

// 0 or 1 as a JSON integer (not 1.0, not "1").
bool known_version(const rt::Json* v) {
  if (v == nullptr) {
    return false;
  }
  // 1 passes, 2 and -1 fail, and true fails too, as it is no JSON number.
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>() < 2;
  }
  return v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() < 2;
}

// Gives nothing for a missing or non-boolean switch, so "showCursor": 1 leaves the current setting
// alone rather than turning it on.
std::optional<bool> switch_value(const rt::Json& entry, const char* key) {
  const rt::Json* q = rt::member(entry, "quillmar");
  const rt::Json* v = q != nullptr ? rt::member(*q, key) : nullptr;
  if (v == nullptr || !v->is_boolean()) {
    return std::nullopt;
  }
  return v->get<bool>();
}

rt::AsyncMutex& import_lock() {
  static rt::AsyncMutex lock;  // one import at a time
  return lock;
}

// A data file that the manifest names by itself and whose name ends in
// ".json" is the extension's configuration: one that is no JSON would leave
// the restarted extension without it (and its page with a default), so that
// extension's part is refused with the file's name.
std::optional<std::string> unreadable_config(const std::vector<FileToWrite>& files,
                                             const std::vector<std::string>& data_items) {
  constexpr std::size_t CONFIG_DEPTH = 512;  // as deep as the extensions read their files
  for (const auto& f : files) {
    // With "config.json" in data_items, that top-level data file is parsed; "presets/a.json" has
    // two parts and passes unread.
    if (f.place != Place::Data || f.parts.size() != 1 || !f.parts[0].ends_with(".json") ||
        std::find(data_items.begin(), data_items.end(), f.parts[0]) == data_items.end()) {
      continue;
    }
    if (!rt::is_json(f.bytes, CONFIG_DEPTH)) {
      return fmt::format("{} が壊れています（JSON として読めません）", f.parts[0]);
    }
  }
  return std::nullopt;
}

// Each id ends up in either applied or skipped; reload is separate and also lists extensions whose
// write failed. It must hold strings only, as import_archive converts it to a string vector.
struct Outcome {
  rt::Json applied = rt::Json::array();
  rt::Json skipped = rt::Json::array();
  rt::Json reload = rt::Json::array();
};

// One extension the archive names: its files, its state, its restart.
rt::Task<void> apply_extension(const ext::Extensions& exts, const std::vector<ext::TransferTarget>& targets,
                               std::vector<zip::Entry>& entries, const std::string& id, const rt::Json& wanted,
                               Outcome& out) {
  const ext::TransferTarget* target = nullptr;
  for (const auto& t : targets) {
    if (t.id == id) {
      target = &t;
      break;
    }
  }
  if (target == nullptr) {
    out.skipped.push_back(rt::Json{{"id", id}, {"reason", NOT_INSTALLED}});
    co_return;
  }
  // Files are collected and checked while the extension is still left alone, so a refusal here
  // changes neither its process, its files nor its on/off state.
  auto files = collect_files(entries, id, target->backup.data, target->backup.install, target->ui_dir);
  if (!files) {
    out.skipped.push_back(rt::Json{{"id", id}, {"name", target->name}, {"reason", zip::broken()}});
    co_return;
  }
  if (auto bad = unreadable_config(*files, target->backup.data)) {
    out.skipped.push_back(rt::Json{{"id", id}, {"name", target->name}, {"reason", *bad}});
    co_return;
  }
  std::optional<std::string> error;
  // With no files to restore there is no stop for a write and no reload entry; only the steps
  // after this block apply.
  if (!files->empty()) {
    co_await exts.stop_and_wait(id);
    // Stays empty when the job throws, which is told apart below from a write that returned an
    // error. Catching matters here: the process is already stopped, and an escaping exception
    // would skip the restart.
    std::optional<rt::Result<void>> written;
    try {
      written = co_await rt::run_blocking(
          [files = std::move(*files), data = place_base(Place::Data, *target), install = target->folder] {
            return write_files(files, data, install);
          });
    } catch (const std::exception& e) {
      qlog::warn(TARGET, "{}（{}）: {}", NOT_RESTORED, id, e.what());
    }
    out.reload.push_back(id);
    if (!written) {
      error = std::string(NOT_RESTORED);
    } else if (!*written) {
      error = written->error().message;
    }
  }
  const rt::Json* enabled = rt::member(wanted, "enabled");
  if (enabled != nullptr && enabled->is_boolean() && enabled->get<bool>() != target->enabled) {
    auto reply = co_await exts.set_enabled(id, enabled->get<bool>());
    const rt::Json* ok = reply ? rt::member(*reply, "ok") : nullptr;
    // A write error recorded earlier is kept, so the user sees the first cause; the switch is
    // still tried after a failed write.
    if (reply && !(ok != nullptr && ok->is_boolean() && ok->get<bool>()) && !error) {
      const std::string* text = rt::text_member(*reply, "error");
      error = text != nullptr ? *text : std::string(NOT_SWITCHED);
    }
  }
  // Started again when it is on and not running (also one that had ended).
  co_await exts.restart_if_enabled(id);
  // A skipped extension may still have been switched and restarted; applied means that neither the
  // write nor the switch recorded an error.
  if (error) {
    out.skipped.push_back(rt::Json{{"id", id}, {"name", target->name}, {"reason", *error}});
  } else {
    out.applied.push_back(id);
  }
}

}  // namespace

rt::Task<rt::Json> import_archive(std::shared_ptr<hub::Hub> hub_ref, std::string body) {
  auto turn = co_await import_lock().lock();
  // Inflating hundreds of megabytes takes a while: never on an io thread.
  struct Read {
    rt::Result<std::vector<zip::Entry>> entries;
    std::optional<rt::Json> settings;
  };
  auto read = co_await rt::run_blocking([body = std::move(body)]() mutable {
    Read r{zip::read(body, {SETTINGS_ENTRY, SETTINGS_ENTRY_LIMIT}), std::nullopt};
    // Swapping frees the buffer, which clear() need not do, so the packed archive is not kept
    // beside its unpacked entries.
    std::string().swap(body);
    if (r.entries) {
      for (const auto& e : *r.entries) {
        if (e.name == SETTINGS_ENTRY) {
          r.settings = settings_value(e.bytes);
          break;
        }
      }
    }
    return r;
  });
  if (!read.entries) {
    co_return refusal(zip::broken());
  }
  auto& entries = *read.entries;
  auto& entry = read.settings;
  const std::string* format = entry ? rt::text_member(*entry, "format") : nullptr;
  // Format comes before version, so a foreign JSON file is called no settings file rather than a
  // newer one. An entry that did not parse also ends here.
  if (format == nullptr || *format != FORMAT) {
    co_return refusal(NOT_SETTINGS);
  }
  if (!known_version(rt::member(*entry, "version"))) {
    co_return refusal(NEWER_VERSION);
  }

  auto& hub = *hub_ref;
  if (auto v = switch_value(*entry, "showCursor")) {
    co_await hub.set_show_cursor(*v);
  }
  if (auto v = switch_value(*entry, "penPressure")) {
    co_await hub.set_pen_pressure(*v);
  }
  if (auto v = switch_value(*entry, "highFps")) {
    co_await hub.set_high_fps(*v);
  }

  const auto targets = hub.ext.transfer_list();
  Outcome out;
  if (const rt::Json* exts = rt::member(*entry, "extensions"); exts != nullptr && exts->is_object()) {
    // id and wanted refer into read.settings, which lives in this coroutine's frame and so
    // outlasts the awaits.
    for (const auto& [id, wanted] : exts->items()) {
      co_await apply_extension(hub.ext, targets, entries, id, wanted, out);
    }
  }
  // Sent once, after the last extension is done, even with an empty list; ok stays true when every
  // extension was skipped.
  co_await hub.send_to_mobiles(hub::protocol::ExtChanged{out.reload.get<std::vector<std::string>>()}.write());
  co_return rt::Json{{"applied", std::move(out.applied)}, {"ok", true}, {"skipped", std::move(out.skipped)}};
}

}  // namespace transfer
