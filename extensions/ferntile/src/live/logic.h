#pragma once
// The live thread's work, one function per step, all on the thread's State.

#include <optional>
#include <string>

#include "live/state.h"

namespace ferntile::live {

// tokens.json and the login-state payload.
State load_tokens(Io io, Endpoints endpoints);
Service load_platform_tokens(Platform p, const rt::Json& file, Clock::time_point now);
rt::Json tokens_json(const Tokens& t);
void save_tokens(State& st);
rt::Json auth_json(const Service& s);
rt::Json auth_payload(const State& st);
// The phones' lamp of each login: {"kind": "live-login", "twitch": {"available",
// "user", "error"}, "youtube": ...}, without the sign-in code, which only the
// desktop's settings view shows.
rt::Json login_payload(const State& st);
// The login state to the settings view and the phones.
void send_auth(State& st);

// Requests.
Headers auth_headers(const State& st, Platform p, const std::string& access);
Headers form_headers();
std::string error_text(const HttpReply& reply);
// One authorised REST request with one token refresh on 401.
rt::Result<rt::Json> api_call(State& st, Platform p, const std::string& method, const std::string& url,
                              const std::optional<rt::Json>& body);

// Addresses of the Helix API and the YouTube Data API for a path.
inline std::string helix_url(const State& st, const std::string& path) {
  return st.endpoints.twitch_api + "/helix" + path;
}
inline std::string youtube_url(const State& st, const std::string& path) {
  return st.endpoints.youtube_api + "/youtube/v3" + path;
}

// Logins.
void start_login(State& st, Platform p);
void poll_logins(State& st);
void open_flow(State& st, Platform p);

// Configuration, statistics and actions.
void apply_config(State& st, const rt::Json& config);
// Which services' figures some cell shows.
void apply_shown(State& st, const rt::Json& config);
rt::Json status_json(const State& st);
void poll_stats(State& st);
rt::Result<std::optional<rt::Json>> active_broadcast(State& st);
void run_action(State& st, const rt::Json& action, const std::string& target);

// The thread: one command, then the due polls.
void handle(State& st, Command cmd);
void step(State& st, std::optional<Command> cmd);

}  // namespace ferntile::live
