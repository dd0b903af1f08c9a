// tokens.json, the login-state payload `live-auth`.
#include <fmt/format.h>

#include "live/logic.h"
#include "live/fields.h"

namespace ferntile::live {

namespace {

constexpr const char* TOKENS_FILE = "tokens.json";

// The names under which the file holds each platform; save_tokens spells the same two out, so they
// must change together.
const char* key_of(Platform p) { return p == Platform::Twitch ? "twitch" : "youtube"; }

rt::Json or_null(const std::optional<std::string>& s) { return s ? rt::Json(*s) : rt::Json(nullptr); }

}  // namespace

// Only the tokens come from the file. Availability is not stored there: apply_config works it out
// from the configuration.
Service load_platform_tokens(Platform p, const rt::Json& file, Clock::time_point now) {
  Service s;
  s.next_stats = now;
  const rt::Json* obj = rt::member(file, key_of(p));
  // The access text alone decides whether the service counts as logged in; an entry without it is
  // ignored, whatever other fields it has. The null that save_tokens writes for a logged-out
  // service therefore loads as logged out.
  if (obj != nullptr && rt::text_member(*obj, "access") != nullptr) {
    s.tokens = Tokens{
        .access = str_field(*obj, "access"),
        .refresh = str_field(*obj, "refresh"),
        .user_id = str_field(*obj, "userId"),
        .user_name = str_field(*obj, "userName"),
    };
  }
  return s;
}

State load_tokens(Io io, Endpoints endpoints) {
  // The file and the time are read first because `io` is moved into the state below and must not
  // be used after that.
  rt::Json file = io.read_data_file(TOKENS_FILE);
  Clock::time_point now = io.now();
  State st{.io = std::move(io), .endpoints = std::move(endpoints)};
  st.twitch = load_platform_tokens(Platform::Twitch, file, now);
  st.youtube = load_platform_tokens(Platform::YouTube, file, now);
  // Kept apart from the tokens, for the first configuration: apply_config compares it with the
  // configured id to tell whether the tokens still fit.
  if (const rt::Json* yt = rt::member(file, "youtube")) {
    st.youtube_token_client = str_field(*yt, "clientId");
  }
  return st;
}

// These keys are the ones load_platform_tokens reads back; renaming one here alone would lose that
// field at the next start.
rt::Json tokens_json(const Tokens& t) {
  return {{"access", t.access}, {"refresh", t.refresh}, {"userId", t.user_id}, {"userName", t.user_name}};
}

// Writes the whole file anew from the state, both platforms each time, so the state must already
// hold what is to be kept. Call it after the tokens have changed, not before.
void save_tokens(State& st) {
  rt::Json file = rt::Json::object();
  file["twitch"] = st.twitch.tokens ? tokens_json(*st.twitch.tokens) : rt::Json(nullptr);
  if (st.youtube.tokens) {
    rt::Json yt = tokens_json(*st.youtube.tokens);
    // The client the tokens belong to; before the first configuration the one
    // read at start, so a save then does not lose it.
    yt["clientId"] = st.google ? st.google->id : st.youtube_token_client;
    file["youtube"] = std::move(yt);
  } else {
    file["youtube"] = nullptr;
  }
  // A failed write is only logged: the state keeps its tokens and the caller is not told, so the
  // file may lag behind until a later save succeeds.
  if (auto r = st.io.write_data_file(TOKENS_FILE, file); !r) {
    st.io.log_error(fmt::format("ログイン情報を保存できません: {}", r.error().message));
  }
}

// The five keys are present in each case, with null for what does not apply: code and uri have
// values only while a login flow exists, user only while there are tokens.
rt::Json auth_json(const Service& s) {
  return {
      {"available", s.available},
      {"code", s.flow ? rt::Json(s.flow->user_code) : rt::Json(nullptr)},
      {"error", or_null(s.error)},
      {"uri", s.flow ? rt::Json(s.flow->uri) : rt::Json(nullptr)},
      {"user", s.tokens ? rt::Json(s.tokens->user_name) : rt::Json(nullptr)},
  };
}

rt::Json auth_payload(const State& st) {
  return {{"kind", "live-auth"}, {"twitch", auth_json(st.twitch)}, {"youtube", auth_json(st.youtube)}};
}

// The same state without code and uri, which belong to a login under way; only the host gets
// those, through auth_payload.
rt::Json login_payload(const State& st) {
  auto login = [](const Service& s) {
    return rt::Json{{"available", s.available},
                    {"error", or_null(s.error)},
                    {"user", s.tokens ? rt::Json(s.tokens->user_name) : rt::Json(nullptr)}};
  };
  return {{"kind", "live-login"}, {"twitch", login(st.twitch)}, {"youtube", login(st.youtube)}};
}

void send_auth(State& st) {
  st.io.channel->ext_send("host", auth_payload(st));
  st.io.channel->ext_send("mobiles", login_payload(st));
}

}  // namespace ferntile::live
