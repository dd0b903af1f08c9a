#pragma once
// The stored OBS password goes only to the server it was set for: a
// configuration that names another host or port (saved by a page, imported,
// written by hand) loses it, so no other machine is ever sent the login reply
// computed from it.

#include "rt/json.h"

namespace ferntile {

using rt::Json;

// The OBS server a configuration names, as {"host", "port"}.
Json obs_server(const Json& config);

// The configuration as loaded, as it may be used: its OBS password kept
// while it names the server the password was set for, otherwise removed from
// it and from secrets.json. A password stored without its server (before
// servers were recorded) is taken as set for the server `config` names.
Json keep_password_for_its_server(Json config);

// Whether a configuration about to be saved keeps its OBS password: only
// while it names the server the password was set for (when none is recorded,
// the server of `current`, the configuration in use).
bool password_stays(const Json& next, const Json& current);

// A saved configuration dropped the password: secrets.json forgets it too.
void forget_password(const Json& saved);

// After the computer's own page set the password: it belongs to the server
// `config` names (none when it was cleared).
void password_set_for(const Json& config, const Json& password);

}  // namespace ferntile
