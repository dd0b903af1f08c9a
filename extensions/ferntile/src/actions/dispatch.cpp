/*
 * Maps the text in an action's "kind" to a handler through one constant table and runs it. A cell
 * press enters at run_cell_action, which sends macros to their own thread and passes other kinds
 * to run_step; that one deals with kinds the phone performs, calls run_action for the rest and
 * reports an error it returns. Handlers that start a thread or hand the action to another one
 * return success at once, so a later failure cannot come back through the result.
 */
#include <array>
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

// A field of nothing but whitespace comes back empty, which the emptiness checks in open and
// command rely on.
std::string trimmed(const Json& action, const char* key) { return std::string(rt::trim(str_field(action, key))); }

// The log line carries the kind as a prefix, the toast only the message. Also called from other
// threads after the press has returned, hence the copied contexts in the callers.
void report(const ActionContext& ctx, std::string_view kind, const rt::Error& err) {
  log_error(fmt::format("{}: {}", kind, err.message));
  send_toast(*ctx.out, ctx.target_phone, err.message);
}

bool on_phone(const Json&) { return true; }
bool here(const Json&) { return false; }
// Must agree with the choices handled in quillmar below: a value listed here never reaches that
// handler through run_action.
bool quillmar_on_phone(const Json& action) {
  const std::string v = str_field(action, "quillmar");
  return v == "strip" || v == "back" || v == "open";
}

rt::Result<void> nothing(const ActionContext&, const Json&, bool) { return {}; }

rt::Result<void> key(const ActionContext&, const Json& action, bool) { return press_keys(str_field(action, "keys")); }

rt::Result<void> text(const ActionContext&, const Json& action, bool) { return type_text(str_field(action, "text")); }

rt::Result<void> media(const ActionContext&, const Json& action, bool) {
  return media_key(str_field(action, "media"));
}

rt::Result<void> window(const ActionContext&, const Json& action, bool) {
  return window_action(str_field(action, "window"));
}

rt::Result<void> system(const ActionContext& ctx, const Json& action, bool hold) {
  // The context is copied: the failure may come after the press is done.
  return system_action(str_field(action, "system"), hold,
                       [ctx](const std::string& text) { report(ctx, "system", rt::Error(text)); });
}

rt::Result<void> sound_action(const ActionContext&, const Json& action, bool) {
  return sound::job_from_action(action);
}

rt::Result<void> open(const ActionContext&, const Json& action, bool) {
  const std::string target = trimmed(action, "target");
  if (target.empty()) {
    return rt::Error("開く先が空です");
  }
  return open_target(target);
}

rt::Result<void> command(const ActionContext&, const Json& action, bool) {
  const std::string program = trimmed(action, "program");
  if (program.empty()) {
    return rt::Error("実行するプログラムが空です");
  }
  return run_command(program, trimmed(action, "args"), trimmed(action, "dir"));
}

// The choices the phone does not do itself.
rt::Result<void> quillmar(const ActionContext& ctx, const Json& action, bool) {
  // Any value other than these two does nothing and still counts as success.
  const std::string v = str_field(action, "quillmar");
  if (v == "rotate") {
    ctx.out->host_api("POST", "/api/vd/rotate", Json::object(), false);
  } else if (v == "cursor") {
    // The reply (remembered) turns into POST /api/cursor with the opposite.
    ctx.out->host_api("GET", "/api/state", nullptr, true);
  }
  return {};
}

rt::Result<void> obs_action(const ActionContext& ctx, const Json& action, bool) {
  // The phone travels with the action because the result here only says that it was handed over.
  ctx.obs.send_now(obs::Action{action, ctx.target_phone});
  return {};
}

rt::Result<void> live_action(const ActionContext& ctx, const Json& action, bool) {
  ctx.live.send_now(live::Action{action, ctx.target_phone});
  return {};
}

rt::Result<void> appvol(const ActionContext& ctx, const Json& action, bool) {
  // The thread is detached and may outlive ctx, so the action and phone are copied; the channel is
  // copied as a pointer and must outlive the thread. The text from app_volume is shown whatever
  // the outcome.
  std::thread([action, to = ctx.target_phone, out = ctx.out] { send_toast(*out, to, app_volume(action)); }).detach();
  return {};
}

rt::Result<void> http(const ActionContext& ctx, const Json& action, bool) {
  // Runs apart so that a slow request does not hold up the caller. The failure is reported from
  // the thread, as run_step has already seen success.
  std::thread([action, ctx] {
    if (auto r = http_action(action); !r) {
      report(ctx, "http", r.error());
    }
  }).detach();
  return {};
}

// "multi" is started by run_cell_action; a macro inside a macro is dropped.
rt::Result<void> multi(const ActionContext&, const Json&, bool) { return {}; }

// The first match wins, so each kind appears once. Kinds that are on_phone carry the empty handler
// because run_action returns before calling it. A new kind needs only a row here, unless it must
// start differently, as "multi" does.
constexpr std::array KINDS{
    ActionKind{"none", here, nothing},
    ActionKind{"key", here, key},
    ActionKind{"text", here, text},
    ActionKind{"media", here, media},
    ActionKind{"window", here, window},
    ActionKind{"system", here, system},
    ActionKind{"open", here, open},
    ActionKind{"command", here, command},
    ActionKind{"sound", here, sound_action},
    ActionKind{"http", here, http},
    ActionKind{"obs", here, obs_action},
    ActionKind{"twitch", here, live_action},
    ActionKind{"youtube", here, live_action},
    ActionKind{"page", on_phone, nothing},
    ActionKind{"profile", on_phone, nothing},
    ActionKind{"timer", on_phone, nothing},
    ActionKind{"quillmar", quillmar_on_phone, quillmar},
    ActionKind{"appvol", here, appvol},
    ActionKind{"multi", here, multi},
};

}  // namespace

// The span and the pointers from find_action_kind refer to static storage and stay valid for the
// whole run.
std::span<const ActionKind> action_kinds() { return KINDS; }

const ActionKind* find_action_kind(std::string_view kind) {
  for (const ActionKind& k : KINDS) {
    if (k.kind == kind) {
      return &k;
    }
  }
  return nullptr;
}

// A missing or non-text kind becomes "none", which is in the table and succeeds quietly. An empty
// text is returned as it is, matches no row and ends as an unknown-kind error.
std::string kind_of(const Json& action) {
  const std::string* k = rt::text_member(action, "kind");
  return k != nullptr ? *k : "none";
}

void run_cell_action(const ActionContext& ctx, const Json& action, bool hold, const std::string& toggle_key) {
  // Checked before run_step, where the "multi" row would do nothing. The hold flag is not passed
  // on to the macro.
  if (kind_of(action) == "multi") {
    start_macro(ctx, action, toggle_key);
    return;
  }
  run_step(ctx, action, hold, toggle_key, false);
}

void run_step(const ActionContext& ctx, const Json& action, bool hold, const std::string& toggle_key,
              bool in_macro) {
  const std::string kind = kind_of(action);
  const ActionKind* k = find_action_kind(kind);
  // An unknown kind skips this branch on purpose: run_action below produces its error, which is
  // then logged and shown like any other.
  if (k != nullptr && k->runs_on_phone(action)) {
    // Outside a macro the phone has done it already, as it was pressed.
    if (in_macro) {
      // The toggle key is used only in this message; actions run on this side never see it.
      ctx.out->ext_send(ctx.target_phone, Json{{"kind", "do"}, {"action", action}, {"key", toggle_key}});
    }
    return;
  }
  if (auto r = run_action(ctx, action, hold); !r) {
    report(ctx, kind, r.error());
  }
}

rt::Result<void> run_action(const ActionContext& ctx, const Json& action, bool hold) {
  const std::string kind = kind_of(action);
  const ActionKind* k = find_action_kind(kind);
  if (k == nullptr) {
    return rt::errorf("知らない動作です: {}", kind);
  }
  // Repeated for callers that come here directly rather than through run_step: a phone kind then
  // succeeds without anything being sent to the phone.
  if (k->runs_on_phone(action)) {
    return {};
  }
  return k->handler(ctx, action, hold);
}

}  // namespace ferntile::actions
