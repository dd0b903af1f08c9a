#pragma once
// The panel's data folder and its JSON files: config.json (the configuration
// without its secrets), secrets.json (the OBS password and the Google client),
// tokens.json (the live services' logins). Every file is replaced through a
// temporary file and one rename; secrets.json and tokens.json are 0600, the
// folder 0700.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/json.h"

namespace ferntile {

using rt::Json;

// <app support>/Quillmar/extensions/ferntile, or none without a home.
std::optional<std::filesystem::path> data_dir();

// The parsed file of the data folder; null when there is no folder, the file
// cannot be read or it is not JSON. Never reports an error.
Json read_data_file(std::string_view name);

// Writes the value into the data folder with write_json_atomic; without a
// data folder the error is "設定の置き場所が分かりません".
rt::Result<void> write_data_file(std::string_view name, const Json& value);

// Two-space indented JSON, sorted keys, no final line break, through
// "<name>.tmp" and a rename. Errors are texts for the user.
rt::Result<void> write_json_atomic(const std::filesystem::path& path, const Json& value);

// Saves a configuration as config.json and, when it holds secrets,
// secrets.json. An unreadable config.json or secrets.json is kept as
// "<name>.broken" first; when that copy fails nothing is saved.
rt::Result<void> split_secrets(const Json& config);

// Why config.json could not be used: its path, the reason in words
// ("設定を読めません（<path>）: <why>"), and where the unreadable file was
// kept as "config.json.broken" (none when it was no plain file, or the copy
// failed).
struct ConfigProblem {
  std::filesystem::path file;
  std::string error;
  std::optional<std::filesystem::path> kept;
};

struct Loaded {
  Json config;  // null when nothing could be loaded
  std::optional<ConfigProblem> problem;
};

// The configuration for the panel's state when the host registers it
// (`carried` is what the host kept in its own settings), secrets merged
// back. An unreadable config.json is kept as ".broken" at once, so the page
// can say where the old one is before anything replaces it.
Loaded load_settings(const Json& carried);

// The configuration as a page may read it: each secret left out, and in
// their place "secretsSet": {<secrets.json key>: whether it has a value}.
// What a phone can reach never carries a secret.
Json without_secrets(const Json& config);

// A configuration a page sent: its secrets and "secretsSet" dropped (a page
// sets secrets on their own), then the secrets kept in memory (`current`)
// put back, and those of secrets.json that memory did not hold.
Json keeping_secrets(Json sent, const Json& current);

// Stores the secrets of `values` ({<secrets.json key>: value}, other keys
// refused) in secrets.json and gives `config` with them in place. Errors are
// texts for the user.
rt::Result<Json> set_secrets(const Json& config, const Json& values);

// The OBS server the stored OBS password was set for, as secrets.json keeps
// it beside the password ({"host", "port"}); null when none is recorded.
Json password_server();
// Records it (null: none). Errors are texts for the user.
rt::Result<void> set_password_server(const Json& server);
// Removes the stored OBS password and its server from secrets.json.
rt::Result<void> forget_obs_password();

// Whether the configuration still holds one of the secrets in its sections.
bool holds_secret(const Json& config);

// The text of config.json.broken, when an unreadable config.json was kept.
std::optional<std::string> broken_config_text();

}  // namespace ferntile
