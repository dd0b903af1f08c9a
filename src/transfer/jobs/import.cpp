#include "transfer/jobs/import.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rt/json_strict.h"
#include "settings/settings.h"
#include "transfer/archive.h"
#include "transfer/fail.h"
#include "transfer/jobs/export.h"
#include "transfer/temp_record.h"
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
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>() < 2;
  }
  return v->is_number_integer() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() < 2;
}

std::optional<bool> switch_value(const rt::Json& entry, const char* key) {
  const rt::Json* q = rt::member(entry, "quillmar");
  const rt::Json* v = q != nullptr ? rt::member(*q, key) : nullptr;
  if (v == nullptr || !v->is_boolean()) {
    return std::nullopt;
  }
  return v->get<bool>();
}

// A data file that the manifest names by itself and whose name ends in
// ".json" is the extension's configuration: one that is no JSON would leave
// the restarted extension without it (and its page with a default), so that
// extension's part is refused with the file's name.
std::optional<std::string> unreadable_config(const std::vector<FileToWrite>& files,
                                             const std::vector<std::string>& data_items) {
  constexpr std::size_t CONFIG_DEPTH = 512;  // as deep as the extensions read their files
  for (const auto& f : files) {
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

// Where an import notes its temporaries while it writes them.
std::optional<std::filesystem::path> record_path() {
  auto dir = settings::config_dir();
  return dir ? std::optional(*dir / "import.quillmar-tmp") : std::nullopt;
}

rt::Json part_report(const ExtensionImport& e, std::string_view reason) {
  return rt::Json{{"id", e.id}, {"name", e.name}, {"reason", reason}};
}

}  // namespace

rt::Json refused_parts(rt::Json failed) {
  rt::Json reply = refusal(failed.empty() ? std::string(zip::broken()) : failed[0].value("reason", std::string()));
  reply["skipped"] = std::move(failed);
  return reply;
}

ImportPlan plan_import(std::string body, const std::vector<ext::TransferTarget>& targets) {
  ImportPlan plan;
  auto entries = zip::read(body, {SETTINGS_ENTRY, SETTINGS_ENTRY_LIMIT});
  std::string().swap(body);
  if (!entries) {
    plan.refusal = refusal(zip::broken());
    return plan;
  }
  std::optional<rt::Json> entry;
  for (const auto& e : *entries) {
    if (e.name == SETTINGS_ENTRY) {
      entry = settings_value(e.bytes);
      break;
    }
  }
  const std::string* format = entry ? rt::text_member(*entry, "format") : nullptr;
  if (format == nullptr || *format != FORMAT) {
    plan.refusal = refusal(NOT_SETTINGS);
    return plan;
  }
  if (!known_version(rt::member(*entry, "version"))) {
    plan.refusal = refusal(NEWER_VERSION);
    return plan;
  }
  plan.switches = {switch_value(*entry, "showCursor"), switch_value(*entry, "penPressure"),
                   switch_value(*entry, "highFps")};

  rt::Json failed = rt::Json::array();
  const rt::Json* exts = rt::member(*entry, "extensions");
  if (exts == nullptr || !exts->is_object()) {
    return plan;
  }
  // The JSON object keeps its members in ascending order of their ids.
  for (const auto& member : exts->items()) {
    const std::string& id = member.key();
    const rt::Json& wanted = member.value();
    ExtensionImport e{.id = id};
    auto target = std::find_if(targets.begin(), targets.end(), [&id](const auto& t) { return t.id == id; });
    if (target == targets.end()) {
      plan.extensions.push_back(std::move(e));
      continue;
    }
    e.installed = true;
    e.name = target->name;
    e.data_base = place_base(Place::Data, *target);
    e.install_base = target->folder;
    const rt::Json* enabled = rt::member(wanted, "enabled");
    if (enabled != nullptr && enabled->is_boolean() && enabled->get<bool>() != target->enabled) {
      e.enabled = enabled->get<bool>();
    }
    auto files = collect_files(*entries, id, target->backup.data, target->backup.install, target->ui_dir);
    if (!files) {
      failed.push_back(part_report(e, zip::broken()));
    } else if (auto bad = unreadable_config(*files, target->backup.data)) {
      failed.push_back(part_report(e, *bad));
    } else {
      e.files = std::move(*files);
    }
    plan.extensions.push_back(std::move(e));
  }
  if (!failed.empty()) {
    plan.refusal = refused_parts(std::move(failed));
  }
  return plan;
}

void remove_import_leftovers() {
  if (auto path = record_path()) {
    remove_left_temporaries(*path);
  }
}

ImportWritten write_import(const ImportPlan& plan) {
  ImportWritten out;
  rt::Json failed = rt::Json::array();
  const auto writes = [](const ExtensionImport& e) { return e.installed && !e.files.empty(); };
  // The temporaries are noted before they are made, so a run killed while it
  // writes them leaves none for good; what an earlier one left goes first.
  std::optional<TempRecord> record;
  const auto path = record_path();
  if (path && std::any_of(plan.extensions.begin(), plan.extensions.end(), writes)) {
    remove_left_temporaries(*path);
    auto folder = settings::ensure_config_dir();
    auto started = folder ? TempRecord::start(*path) : rt::Result<TempRecord>(std::move(folder).error());
    if (!started) {
      const auto reason = fail(NOT_RESTORED, *path, started.error()).message;
      for (const auto& e : plan.extensions) {
        if (writes(e)) {
          failed.push_back(part_report(e, reason));
        }
      }
      out.refusal = refused_parts(std::move(failed));
      return out;
    }
    record.emplace(std::move(*started));
  }
  // Declared after the record: what is left of them is removed before it is.
  std::vector<std::pair<std::string, StagedFiles>> staged;
  for (const auto& e : plan.extensions) {
    if (!writes(e)) {
      continue;
    }
    auto written = stage_files(e.files, e.data_base, e.install_base, record ? &*record : nullptr);
    if (!written) {
      failed.push_back(part_report(e, written.error().message));
      continue;
    }
    staged.emplace_back(e.id, std::move(*written));
  }
  if (!failed.empty()) {
    out.refusal = refused_parts(std::move(failed));
    return out;  // the staged files go with `staged`
  }
  // Every extension's files are written: only now is anything replaced.
  for (auto& [id, files] : staged) {
    if (auto done = files.commit(); !done) {
      out.errors.emplace(id, done.error().message);
    }
  }
  return out;
}

}  // namespace transfer
