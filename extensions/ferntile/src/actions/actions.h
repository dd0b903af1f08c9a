#pragma once
// Cell actions: the pressed cell's action (or its long-press action) chosen
// by its "kind", run at once, handed to the thread that owns it, or run on a
// thread of its own. Failures become a line on standard error and a toast on
// the pressing phone.

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/kit/channel.h"
#include "live/live.h"
#include "obs/obs.h"
#include "rt/error.h"
#include "rt/json.h"

namespace ferntile::actions {

using rt::Json;

// What a press hands to the actions; copied into every thread they start.
struct ActionContext {
  obs::Sender obs;
  live::Sender live;
  std::string target_phone;  // "mobiles" when the press named no phone
  kit::Channel* out = nullptr;  // the host channel, which outlives every thread
};

// The action's "kind"; "none" when missing or not a text.
std::string kind_of(const Json& action);

// Entry for a pressed cell: a macro starts on its own thread, any other kind
// runs as one step outside a macro.
void run_cell_action(const ActionContext& ctx, const Json& action, bool hold, const std::string& toggle_key);

// One action of any kind but "multi"; a failure is logged and told to the
// pressing phone.
void run_step(const ActionContext& ctx, const Json& action, bool hold, const std::string& toggle_key,
              bool in_macro);

// One action of any kind but "multi", outside a macro; the error is a text
// for the phone. A kind handed to another thread reports its own failures.
rt::Result<void> run_action(const ActionContext& ctx, const Json& action, bool hold);

// Every kind a cell's action can have, the one list the press looks up.
struct ActionKind {
  std::string_view kind;
  // Whether the phone page does it itself (inside a macro it is sent to the
  // phone to do); the "quillmar" kind's choice decides.
  bool (*runs_on_phone)(const Json& action);
  // Runs it on this side.
  rt::Result<void> (*handler)(const ActionContext& ctx, const Json& action, bool hold);
};
std::span<const ActionKind> action_kinds();
// Null for a kind not in the list.
const ActionKind* find_action_kind(std::string_view kind);

// The "http" kind: the request through curl; 2xx is success.
rt::Result<void> http_action(const Json& action);

// One step of a macro: the action and the wait before it.
struct MacroStep {
  Json action;
  int delay_ms = 0;
};

// At most this many elements of "steps" are looked at.
inline constexpr std::size_t MACRO_MAX_STEPS = 30;
inline constexpr int MACRO_MAX_DELAY_MS = 60000;

// The steps of a "multi" action: the first 30 elements of "steps", nested
// macros among them dropped; a delay is a non-negative integer, at most 60 s,
// anything else is none.
std::vector<MacroStep> macro_steps(const Json& action);

// Starts the macro thread of a "multi" action.
void start_macro(const ActionContext& ctx, const Json& action, const std::string& toggle_key);

// At the end of input: every macro stops in its delay or between two key
// events (releasing what it holds), and none starts any more. False when some
// macro was still running after `limit`.
bool stop_macros(std::chrono::milliseconds limit);

// Whether macros are being stopped; key and text posting look at it between
// two events.
bool stopping();

}  // namespace ferntile::actions
