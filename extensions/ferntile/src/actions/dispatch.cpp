#include <thread>

#include <fmt/format.h>

#include "actions/actions.h"
#include "actions/local.h"
#include "base/output.h"
#include "base/text.h"
#include "files/sound.h"
#include "rt/text.h"

namespace ferntile::actions {

namespace {

// Kinds the phone page acts on itself; inside a macro they are sent to it.
bool is_phone_kind(const std::string& kind, const Json& action) {
  if (kind == "page" || kind == "profile" || kind == "timer") {
    return true;
  }
  if (kind == "quillmar") {
    const std::string v = str_field(action, "quillmar");
    return v == "strip" || v == "back" || v == "open";
  }
  return false;
}

std::string trimmed(const Json& action, const char* key) { return std::string(rt::trim(str_field(action, key))); }

std::optional<std::string> quillmar_action(kit::Channel& out, const Json& action) {
  const std::string v = str_field(action, "quillmar");
  if (v == "rotate") {
    out.host_api("POST", "/api/vd/rotate", Json::object(), false);
  } else if (v == "cursor") {
    // The reply (remembered) turns into POST /api/cursor with the opposite.
    out.host_api("GET", "/api/state", nullptr, true);
  }
  return std::nullopt;
}

}  // namespace

std::string kind_of(const Json& action) {
  const std::string* k = rt::text_member(action, "kind");
  return k != nullptr ? *k : "none";
}

void run_cell_action(const ActionContext& ctx, const Json& action, bool hold, const std::string& toggle_key) {
  if (kind_of(action) == "multi") {
    start_macro(ctx, action, toggle_key);
    return;
  }
  run_step(ctx, action, hold, toggle_key, false);
}

void run_step(const ActionContext& ctx, const Json& action, bool hold, const std::string& toggle_key,
              bool in_macro) {
  const std::string kind = kind_of(action);
  if (is_phone_kind(kind, action)) {
    if (in_macro) {
      ctx.out->ext_send(ctx.target_phone, Json{{"kind", "do"}, {"action", action}, {"key", toggle_key}});
    }
    return;
  }
  if (kind == "obs") {
    ctx.obs.send_now(obs::Action{action, ctx.target_phone});
    return;
  }
  if (kind == "twitch" || kind == "youtube") {
    ctx.live.send_now(live::Action{action, ctx.target_phone});
    return;
  }
  if (kind == "appvol") {
    std::thread([action, to = ctx.target_phone, out = ctx.out] { send_toast(*out, to, app_volume(action)); }).detach();
    return;
  }
  if (kind == "http") {
    std::thread([action, to = ctx.target_phone, out = ctx.out] {
      if (auto err = http_action(action)) {
        log_error(fmt::format("http: {}", *err));
        send_toast(*out, to, *err);
      }
    }).detach();
    return;
  }
  if (kind == "none") {
    return;
  }
  if (auto err = run_action(*ctx.out, action, hold)) {
    log_error(fmt::format("{}: {}", kind, *err));
    send_toast(*ctx.out, ctx.target_phone, *err);
  }
}

std::optional<std::string> run_action(kit::Channel& out, const Json& action, bool hold) {
  const std::string kind = kind_of(action);
  if (kind == "key") {
    return press_keys(str_field(action, "keys"));
  }
  if (kind == "text") {
    return type_text(str_field(action, "text"));
  }
  if (kind == "media") {
    return media_key(str_field(action, "media"));
  }
  if (kind == "window") {
    return window_action(str_field(action, "window"));
  }
  if (kind == "system") {
    return system_action(str_field(action, "system"), hold);
  }
  if (kind == "sound") {
    return sound::job_from_action(action);
  }
  if (kind == "open") {
    const std::string target = trimmed(action, "target");
    if (target.empty()) {
      return "開く先が空です";
    }
    return open_target(target);
  }
  if (kind == "command") {
    const std::string program = trimmed(action, "program");
    if (program.empty()) {
      return "実行するプログラムが空です";
    }
    return run_command(program, trimmed(action, "args"), trimmed(action, "dir"));
  }
  if (kind == "quillmar") {
    return quillmar_action(out, action);
  }
  return fmt::format("知らない動作です: {}", kind);
}

}  // namespace ferntile::actions
