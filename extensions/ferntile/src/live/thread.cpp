// The live thread: its commands, the configuration's effect on the logins,
// the "live/" routes, and the loop.
#include <algorithm>

#include "live/logic.h"
#include "live/fields.h"

namespace ferntile::live {

namespace {

// The Twitch application's client id: letters and digits only, else none.
std::string twitch_client_id(const rt::Json& config) {
  const rt::Json* twitch = rt::member(config, "twitch");
  std::string id = twitch != nullptr ? trimmed_field(*twitch, "clientId") : std::string();
  // An empty id passes this test, as all_of over no characters is true, and comes back empty
  // either way. One foreign character discards the whole id: "ab-1" gives an empty string, not
  // "ab1".
  bool alnum = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  return alnum ? id : std::string();
}

// The outcome of the write is dropped on purpose: a reply that cannot be written changes nothing
// in the state.
void reply(State& st, const rt::Json& req_id, int status, rt::Json body) {
  (void)st.io.channel->write_api_response(req_id, status, std::move(body));
}

// Logged out: no tokens, flow, error or figures; the file and the phones follow.
void logout(State& st, Platform p) {
  Service& s = st.service(p);
  s.tokens.reset();
  s.flow.reset();
  s.error.reset();
  s.stats = nullptr;
  // Must come after the resets: save_tokens writes what the state holds now, so this platform
  // becomes null while the other keeps its entry.
  save_tokens(st);
  st.io.channel->ext_send("mobiles", status_json(st));
}

// The GET is answered before the body is looked at; the other routes need a POST whose body names
// the service. Each path sends one reply and returns, and whatever matches no route falls through
// to the 404 at the end.
void handle_ext_api(State& st, const ExtApi& c) {
  if (c.method == "GET" && c.op == "status") {
    reply(st, c.req_id, 200, auth_payload(st));
    return;
  }
  const std::string service = str_field(c.body, "service");
  if (c.method == "POST" && (service == "twitch" || service == "youtube")) {
    Platform p = service == "twitch" ? Platform::Twitch : Platform::YouTube;
    if (c.op == "login") {
      start_login(st, p);
      // The reply carries the state as start_login left it, so the status is 200 even when that
      // state holds an error.
      reply(st, c.req_id, 200, auth_payload(st));
      return;
    }
    if (c.op == "logout") {
      logout(st, p);
      // logout has sent the phones only the status; the login state goes to them separately, and
      // the caller gets the fuller payload as its reply.
      st.io.channel->ext_send("mobiles", login_payload(st));
      reply(st, c.req_id, 200, auth_payload(st));
      return;
    }
    if (c.op == "open") {
      if (st.service(p).flow) {
        open_flow(st, p);
        reply(st, c.req_id, 200, rt::Json{{"ok", true}});
      } else {
        reply(st, c.req_id, 400, rt::Json{{"error", "ログインの途中ではありません"}});
      }
      return;
    }
  }
  reply(st, c.req_id, 404, rt::Json{{"error", "not found"}});
}

}  // namespace

// Runs for each configuration, the first included. It compares the new values with those in the
// state, so the same configuration twice causes no logout and no login message from here.
void apply_config(State& st, const rt::Json& config) {
  apply_shown(st, config);
  bool auth_changed = false;

  std::string twitch_id = twitch_client_id(config);
  if (twitch_id != st.twitch_client_id) {
    bool was = st.twitch.available;
    st.twitch_client_id = std::move(twitch_id);
    st.twitch.available = !st.twitch_client_id.empty();
    // Only a change of availability counts: going from id "abc" to "def" leaves it true on both
    // sides, so nothing is announced and the Twitch tokens stay.
    auth_changed = was != st.twitch.available;
  }

  const rt::Json* yt = rt::member(config, "youtube");
  std::string id = yt != nullptr ? trimmed_field(*yt, "clientId") : std::string();
  std::string secret = yt != nullptr ? trimmed_field(*yt, "clientSecret") : std::string();
  bool was_available = st.youtube.available;
  st.youtube.available = !id.empty() && !secret.empty();
  auth_changed = auth_changed || was_available != st.youtube.available;

  // Without a client id (none set, or a configuration that could not be
  // loaded) nothing says the client changed: the logins stay.
  bool changed = false;
  if (!id.empty()) {
    if (!st.google) {
      // On the first usable configuration there is no earlier client to compare with, only the id
      // stored beside the tokens. Tokens saved under "A" are dropped when the configuration says
      // "B"; the secret is not in the file and cannot be compared.
      changed = st.youtube.tokens.has_value() && id != st.youtube_token_client;
    } else {
      changed = id != st.google->id || secret != st.google->secret;
    }
    // With an empty id this is skipped and the former client stays, so "A", then none, then "A"
    // again with the same secret is no change.
    st.google = GoogleClient{id, secret};
  }
  if (changed) {
    logout(st, Platform::YouTube);
    // Forces send_auth even if availability stayed the same, since logout does not send the login
    // state itself.
    auth_changed = true;
  }
  if (auth_changed) {
    send_auth(st);
  }
}

void handle(State& st, Command cmd) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Config>) {
          apply_config(st, c.config);
        } else if constexpr (std::is_same_v<T, Action>) {
          run_action(st, c.action, c.target);
        } else if constexpr (std::is_same_v<T, Push>) {
          // Both messages go only to the target that asked; the login payload is the short one,
          // without code or uri.
          st.io.channel->ext_send(c.target, status_json(st));
          st.io.channel->ext_send(c.target, login_payload(st));
        } else {
          // The remaining alternative is ExtApi. A new command type needs its own branch above, or
          // it lands here.
          handle_ext_api(st, c);
        }
      },
      cmd);
}

void step(State& st, std::optional<Command> cmd) {
  if (cmd) {
    handle(st, std::move(*cmd));
  }
  // The polls run with or without a command, and after it, so they work on the state the command
  // has just left.
  poll_logins(st);
  poll_stats(st);
}

}  // namespace ferntile::live
