#include "files/config_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "base/output.h"
#include "extensions/kit/host.h"
#include "rt/files.h"
#include "rt/json_strict.h"

namespace ferntile {

namespace fs = std::filesystem;

namespace {

struct Secret {
  const char* section;  // in the configuration
  const char* member;
  const char* key;  // in secrets.json
};
constexpr Secret SECRETS[] = {
    {"obs", "password", "obsPassword"},
    {"youtube", "clientId", "googleClientId"},
    {"youtube", "clientSecret", "googleClientSecret"},
};

constexpr std::string_view NO_PLACE = "設定の置き場所が分かりません";

enum class ReadState { Missing, Unreadable, Ok };

struct ReadOutcome {
  ReadState state = ReadState::Missing;
  Json value;
  std::string error;
};

// A data file as config loading needs to tell its cases apart.
ReadOutcome read_json_file(const fs::path& path) {
  auto text = rt::read_file(path, rt::CONFIG_FILE_LIMIT);
  if (!text) {
    if (text.error().not_found()) {
      return {};
    }
    return {ReadState::Unreadable, nullptr, text.error().message};
  }
  auto parsed = rt::parse_strict(*text, {.max_depth = 512});
  if (!parsed) {
    return {ReadState::Unreadable, nullptr, parsed.error().message};
  }
  return {ReadState::Ok, std::move(parsed->value), {}};
}

// Keeps an existing file that cannot be read as a JSON object (`object`) or
// as JSON at all as "<name>.broken" (0600) before it is replaced; gives the
// copy's path when one was made. Missing or sound files need nothing. A
// failed copy stops the save.
rt::Result<std::optional<fs::path>> keep_if_broken(const fs::path& file, bool object) {
  auto r = read_json_file(file);
  if (r.state == ReadState::Missing || (r.state == ReadState::Ok && (!object || r.value.is_object()))) {
    return std::optional<fs::path>();
  }
  // A link, FIFO or device holds nothing of ours to keep: the rename replaces
  // it, never what it points at.
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return std::optional<fs::path>();
  }
  auto broken = file;
  broken += ".broken";
  if (auto st = rt::copy_file_atomic(file, broken); !st) {
    return rt::Error(fmt::format("設定を保存できません（{} の控えを作れません: {}）", file.filename().string(),
                                 st.error().message));
  }
  log_error(fmt::format("{} を読めないため、{} に残しました", file.string(), broken.string()));
  return std::optional<fs::path>(broken);
}

// Beside the OBS password in secrets.json: the server it was set for.
constexpr const char* PASSWORD_SERVER = "obsPasswordServer";

// secrets.json changed by `change` and written back (kept as ".broken"
// first when unreadable).
rt::Result<void> change_secrets_file(const std::function<void(Json&)>& change) {
  auto dir = data_dir();
  if (!dir) {
    return rt::Error(std::string(NO_PLACE));
  }
  const auto secrets_file = *dir / "secrets.json";
  if (auto st = keep_if_broken(secrets_file, true); !st) {
    return std::move(st).error();
  }
  Json secrets = read_data_file("secrets.json");
  if (!secrets.is_object()) {
    secrets = Json::object();
  }
  change(secrets);
  return write_json_atomic(secrets_file, secrets);
}

// Puts each secret of secrets.json back where the configuration has none.
void merge_secrets(Json& config, const Json& secrets) {
  if (!config.is_object() || !secrets.is_object()) {
    return;
  }
  for (const auto& s : SECRETS) {
    auto it = secrets.find(s.key);
    if (it == secrets.end()) {
      continue;
    }
    Json& section = config[s.section];
    if (section.is_null()) {
      section = Json::object();
    }
    if (section.is_object() && !section.contains(s.member)) {
      section[s.member] = *it;
    }
  }
}

// The secret's place in the configuration, when its section is an object.
const Json* secret_in(const Json& config, const Secret& s) {
  const Json* section = rt::member(config, s.section);
  return section != nullptr && section->is_object() ? rt::member(*section, s.member) : nullptr;
}

void drop_secrets(Json& config) {
  if (!config.is_object()) {
    return;
  }
  config.erase("secretsSet");
  for (const auto& s : SECRETS) {
    auto section = config.find(s.section);
    if (section != config.end() && section->is_object()) {
      section->erase(s.member);
    }
  }
}

void put_secret(Json& config, const Secret& s, const Json& value) {
  Json& section = config[s.section];
  if (section.is_null()) {
    section = Json::object();
  }
  if (section.is_object()) {
    section[s.member] = value;
  }
}

}  // namespace

Json without_secrets(const Json& config) {
  if (!config.is_object()) {
    return config;
  }
  Json out = config;
  Json set = Json::object();
  for (const auto& s : SECRETS) {
    const Json* v = secret_in(config, s);
    set[s.key] = v != nullptr && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
  }
  drop_secrets(out);
  out["secretsSet"] = std::move(set);
  return out;
}

Json keeping_secrets(Json sent, const Json& current) {
  drop_secrets(sent);
  if (!sent.is_object()) {
    return sent;
  }
  for (const auto& s : SECRETS) {
    if (const Json* v = secret_in(current, s)) {
      put_secret(sent, s, *v);
    }
  }
  // Set before there was a configuration to hold them: they are in the file.
  merge_secrets(sent, read_data_file("secrets.json"));
  return sent;
}

rt::Result<Json> set_secrets(const Json& config, const Json& values) {
  if (!values.is_object() || values.empty()) {
    return rt::Error("secrets がありません");
  }
  for (const auto& [key, value] : values.items()) {
    bool known = false;
    for (const auto& s : SECRETS) {
      known = known || key == s.key;
    }
    if (!known) {
      return rt::Error(fmt::format("知らない項目です: {}", key));
    }
  }
  Json out = config;
  auto st = change_secrets_file([&](Json& secrets) {
    for (const auto& s : SECRETS) {
      if (const Json* v = rt::member(values, s.key)) {
        secrets[s.key] = *v;
        if (out.is_object()) {
          put_secret(out, s, *v);
        }
      }
    }
  });
  if (!st) {
    return std::move(st).error();
  }
  return out;
}

std::optional<fs::path> data_dir() { return kit::data_dir("ferntile"); }

Json read_data_file(std::string_view name) {
  auto dir = data_dir();
  if (!dir) {
    return nullptr;
  }
  auto r = read_json_file(*dir / name);
  return r.state == ReadState::Ok ? std::move(r.value) : Json(nullptr);
}

rt::Result<void> write_json_atomic(const fs::path& path, const Json& value) {
  if (auto st = rt::create_private_dirs(path.parent_path()); !st) {
    return rt::Error(fmt::format("設定のフォルダを作れません（{}）", st.error().message));
  }
  // Every data file is the user's alone whatever the umask: the configuration
  // names programs a press runs, the others hold secrets and tokens.
  if (auto st = rt::write_file_atomic(path, rt::dump_pretty(value), 0600); !st) {
    return rt::Error(fmt::format("設定を保存できません（{}）", st.error().message));
  }
  return {};
}

rt::Result<void> write_data_file(std::string_view name, const Json& value) {
  auto dir = data_dir();
  if (!dir) {
    return rt::Error(std::string(NO_PLACE));
  }
  return write_json_atomic(*dir / name, value);
}

Json password_server() {
  Json secrets = read_data_file("secrets.json");
  const Json* server = rt::member(secrets, PASSWORD_SERVER);
  return server != nullptr ? *server : Json(nullptr);
}

rt::Result<void> set_password_server(const Json& server) {
  return change_secrets_file([&](Json& secrets) {
    if (server.is_null()) {
      secrets.erase(PASSWORD_SERVER);
    } else {
      secrets[PASSWORD_SERVER] = server;
    }
  });
}

rt::Result<void> forget_obs_password() {
  return change_secrets_file([](Json& secrets) {
    secrets.erase("obsPassword");
    secrets.erase(PASSWORD_SERVER);
  });
}

bool holds_secret(const Json& config) {
  for (const auto& s : SECRETS) {
    const Json* section = rt::member(config, s.section);
    if (section != nullptr && section->is_object() && section->contains(s.member)) {
      return true;
    }
  }
  return false;
}

rt::Result<void> split_secrets(const Json& config) {
  Json copy = config;
  Json moved = Json::object();
  for (const auto& s : SECRETS) {
    auto sec = copy.is_object() ? copy.find(s.section) : copy.end();
    if (copy.is_object() && sec != copy.end() && sec->is_object()) {
      auto m = sec->find(s.member);
      if (m != sec->end()) {
        moved[s.key] = std::move(*m);
        sec->erase(m);
      }
    }
  }
  if (!moved.empty()) {
    auto st = change_secrets_file([&](Json& secrets) {
      for (auto& [k, v] : moved.items()) {
        secrets[k] = std::move(v);
      }
    });
    if (!st) {
      return st;
    }
  }
  auto dir = data_dir();
  if (!dir) {
    return rt::Error(std::string(NO_PLACE));
  }
  const auto config_file = *dir / "config.json";
  if (auto st = keep_if_broken(config_file, false); !st) {
    return std::move(st).error();
  }
  return write_json_atomic(config_file, copy);
}

Loaded load_settings(const Json& carried) {
  auto dir = data_dir();
  if (!dir) {
    return {};
  }
  const auto config_file = *dir / "config.json";
  auto read = read_json_file(config_file);
  Json config;
  if (read.state == ReadState::Missing) {
    if (carried.is_null()) {
      return {};
    }
    // The host kept the configuration in its own settings before the panel
    // had files of its own: hand it over once.
    if (auto st = split_secrets(carried); st) {
      log_error(fmt::format("Quillmar の settings.json の設定を {} に引き継ぎました", config_file.string()));
    } else {
      log_error(fmt::format("設定を引き継げません: {}", st.error().message));
    }
    config = carried;
  } else if (read.state == ReadState::Unreadable) {
    ConfigProblem problem{config_file, fmt::format("設定を読めません（{}）: {}", config_file.string(), read.error), {}};
    log_error(problem.error);
    if (auto kept = keep_if_broken(config_file, false); kept) {
      problem.kept = std::move(*kept);
    } else {
      log_error(kept.error().message);
    }
    return {nullptr, std::move(problem)};
  } else {
    config = std::move(read.value);
    if (holds_secret(config)) {
      if (auto st = split_secrets(config); !st) {
        log_error(fmt::format("秘密の項目を移せません: {}", st.error().message));
      }
    }
  }
  // Secrets the configuration does not carry itself come from secrets.json,
  // also after moving some out of config.json or a hand-over, so a secret
  // stored earlier is never missing from memory.
  merge_secrets(config, read_data_file("secrets.json"));
  return {std::move(config), std::nullopt};
}

std::optional<std::string> broken_config_text() {
  auto dir = data_dir();
  if (!dir) {
    return std::nullopt;
  }
  auto text = rt::read_file(*dir / "config.json.broken", rt::CONFIG_FILE_LIMIT);
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace ferntile
