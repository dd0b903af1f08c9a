/*
 * Ties the stored OBS password to one host and port. The server a configuration names is reduced
 * to a small object and compared whole with the recorded one; on a mismatch the password leaves
 * both the configuration and the secrets store. Failed writes are only logged, so callers carry on
 * either way.
 */
#include "obs_password.h"

#include <fmt/format.h>

#include "base/output.h"
#include "files/config_files.h"
#include "obs/settings.h"

namespace ferntile {

namespace {

// A password that would be sent: a text that is not empty.
bool has_password(const Json& config) {
  const Json* obs = rt::member(config, "obs");
  const std::string* pw = obs != nullptr ? rt::text_member(*obs, "password") : nullptr;
  return pw != nullptr && !pw->empty();
}

}  // namespace

Json obs_server(const Json& config) {
  obs::Server s = obs::server_of(config);
  return Json{{"host", s.host}, {"port", s.port}};
}

Json keep_password_for_its_server(Json config) {
  if (!has_password(config)) {
    return config;
  }
  const Json server = obs_server(config);
  const Json stored = password_server();
  if (stored.is_null()) {
    // With no server recorded yet, this one is adopted, and later loads compare against it.
    password_set_for(config, config["obs"]["password"]);
    return config;
  }
  if (stored == server) {
    return config;
  }
  // has_password has shown that "obs" holds a text password, so the indexing adds no member.
  config["obs"].erase("password");
  forget_password(config);
  return config;
}

bool password_stays(const Json& next, const Json& current) {
  if (!has_password(next)) {
    return true;
  }
  Json stored = password_server();
  return obs_server(next) == (stored.is_null() ? obs_server(current) : stored);
}

void forget_password(const Json& saved) {
  if (auto st = forget_obs_password(); !st) {
    // The next start finds the same mismatch and forgets it then.
    log_error(fmt::format("OBS のパスワードを消せません: {}", st.error().message));
  }
  const Json server = obs_server(saved);
  log_error(fmt::format("OBS の接続先が {}:{} に変わったため、保存していたパスワードを消しました",
                        server["host"].get<std::string>(), server["port"].get<int>()));
}

void password_set_for(const Json& config, const Json& password) {
  // A null, non-text or empty password records null, which the checks above read as no server
  // recorded.
  const bool set = password.is_string() && !password.get_ref<const std::string&>().empty();
  if (auto st = set_password_server(set ? obs_server(config) : Json(nullptr)); !st) {
    log_error(fmt::format("OBS のパスワードの接続先を保存できません: {}", st.error().message));
  }
}

}  // namespace ferntile
