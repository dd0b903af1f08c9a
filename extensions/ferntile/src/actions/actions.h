#pragma once
// Cell actions: the pressed cell's action (or its long-press action) chosen
// by its "kind", run at once, handed to the thread that owns it, or run on a
// thread of its own. Failures become a line on standard error and a toast on
// the pressing phone.

#include <optional>
#include <string>

#include "live/live.h"
#include "obs/obs.h"
#include "rt/json.h"

namespace ferntile::actions {

using rt::Json;

// What a press hands to the actions; copied into every thread they start.
struct ActionContext {
  obs::Sender obs;
  live::Sender live;
  std::string target_phone;  // "mobiles" when the press named no phone
};

// The action's "kind"; "none" when missing or not a text.
std::string kind_of(const Json& action);

// Entry for a pressed cell: a macro starts on its own thread, any other kind
// runs as one step outside a macro.
void run_cell_action(const ActionContext& ctx, const Json& action, bool hold, const std::string& toggle_key);

// One action of any kind but "multi".
void run_step(const ActionContext& ctx, const Json& action, bool hold, const std::string& toggle_key,
              bool in_macro);

// The kinds run on the calling thread; a message text on failure.
std::optional<std::string> run_action(const Json& action, bool hold);

// The "http" kind: the request through curl; 2xx is success.
std::optional<std::string> http_action(const Json& action);

// Starts the macro thread of a "multi" action.
void start_macro(const ActionContext& ctx, const Json& action, const std::string& toggle_key);

}  // namespace ferntile::actions
