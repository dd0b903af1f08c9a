// Device-flow logins (RFC 8628): starting one, polling it, opening its address.
#include <algorithm>

#include <fmt/format.h>

#include "base/http.h"
#include "live/fields.h"
#include "live/logic.h"

namespace ferntile::live {

namespace {

using std::chrono::seconds;

constexpr const char* TWITCH_SCOPES =
    "user:write:chat moderator:manage:chat_messages channel:manage:broadcast clips:edit channel:edit:commercial "
    "moderator:read:followers";
constexpr const char* YOUTUBE_SCOPE = "https://www.googleapis.com/auth/youtube";
constexpr const char* DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";
// The interval and lifetime come from the network, so both are capped before they enter clock
// arithmetic. This cap also bounds the growth caused by "slow_down".
constexpr seconds MAX_INTERVAL{3600};
constexpr seconds MAX_LIFETIME{24 * 3600};

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

// A non-negative JSON integer, or nothing.
std::optional<std::uint64_t> whole_number(const rt::Json& obj, const char* key) {
  const rt::Json* v = rt::member(obj, key);
  // A text such as "5" or a fraction such as 5.0 is not taken as an integer, so the caller's
  // default applies.
  if (v == nullptr || !v->is_number_integer()) {
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  auto n = v->get<std::int64_t>();
  // A negative value must give nothing here, since the cast would turn -1 into a huge count.
  return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
}

seconds capped(std::uint64_t n, seconds cap) {
  // Compares as unsigned before converting, so a number too large for the signed type never
  // reaches the cast: with a cap of 3600, 2^63 gives 3600 and 5 stays 5.
  return n >= static_cast<std::uint64_t>(cap.count()) ? cap : seconds(static_cast<seconds::rep>(n));
}

GoogleClient google_client(const State& st) { return st.google.value_or(GoogleClient{}); }

rt::Result<HttpReply> send_device_request(State& st, Platform p) {
  if (p == Platform::Twitch) {
    return st.io.http("POST", st.endpoints.twitch_auth + "/oauth2/device", form_headers(),
                      http::form_encode({{"client_id", st.twitch_client_id}, {"scopes", TWITCH_SCOPES}}));
  }
  return st.io.http("POST", st.endpoints.google_auth + "/device/code", form_headers(),
                    http::form_encode({{"client_id", google_client(st).id}, {"scope", YOUTUBE_SCOPE}}));
}

rt::Result<HttpReply> send_token_poll(State& st, Platform p, const std::string& device_code) {
  if (p == Platform::Twitch) {
    return st.io.http("POST", st.endpoints.twitch_auth + "/oauth2/token", form_headers(),
                      http::form_encode({{"client_id", st.twitch_client_id},
                                         {"scopes", TWITCH_SCOPES},
                                         {"device_code", device_code},
                                         {"grant_type", DEVICE_GRANT}}));
  }
  GoogleClient client = google_client(st);
  return st.io.http("POST", st.endpoints.google_auth + "/token", form_headers(),
                    http::form_encode({{"client_id", client.id},
                                       {"client_secret", client.secret},
                                       {"device_code", device_code},
                                       {"grant_type", DEVICE_GRANT}}));
}

// The flow a device authorisation reply describes, or the error text.
rt::Result<DeviceFlow> read_device_reply(State& st, Platform p) {
  if (!st.service(p).available) {
    return rt::Error(p == Platform::YouTube ? "YouTube のクライアント ID とシークレットを入れてください"
                                            : "Twitch のクライアント ID を入れてください");
  }
  auto reply = send_device_request(st, p);
  if (!reply) {
    return std::move(reply).error();
  }
  if (!is_2xx(reply->status)) {
    return rt::errorf("ログインを始められません（{}）", error_text(*reply));
  }
  rt::Json body = parse_reply(reply->body);
  // Read after the request returns, so the interval and lifetime count from the arrival of the
  // reply and not from before a slow call.
  Clock::time_point now = st.now();
  DeviceFlow flow;
  auto interval = whole_number(body, "interval");
  // A missing interval gives 5 s, 0 is raised to 1 s so that polling cannot run without a pause,
  // and 7200 is cut to 3600 s.
  flow.interval = interval ? std::max(capped(*interval, MAX_INTERVAL), seconds(1)) : seconds(5);
  flow.device_code = str_field(body, "device_code");
  flow.user_code = str_field(body, "user_code");
  // RFC 8628 names this member "verification_uri", while Google's endpoint sends
  // "verification_url"; the standard name wins when both are there.
  if (const std::string* u = rt::text_member(body, "verification_uri")) {
    flow.uri = *u;
  } else {
    flow.uri = str_field(body, "verification_url");
  }
  // The first poll waits a full interval too, as the user needs time to enter the code.
  flow.next_poll = now + flow.interval;
  auto expires = whole_number(body, "expires_in");
  flow.deadline = now + (expires ? capped(*expires, MAX_LIFETIME) : seconds(600));
  // Only a web address goes to the browser: a file: or other address from the
  // network would be opened as whatever it names.
  if (flow.device_code.empty() || !openable_https(flow.uri)) {
    return rt::Error("ログインを始められません（返事の形が分かりません）");
  }
  return flow;
}

// Reads the user or channel behind a new access token.
rt::Result<Tokens> look_up_user(State& st, Platform p, Tokens t) {
  if (p == Platform::Twitch) {
    // Calls the transport directly because api_call reads its token from the state, and these
    // tokens are not stored until the look-up has succeeded.
    auto reply = st.io.http("GET", helix_url(st, "/users"), auth_headers(st, p, t.access), "");
    if (!reply) {
      return std::move(reply).error();
    }
    rt::Json body = parse_reply(reply->body);
    // The status is not tested first: an error body has no "data" list, so the id is missing and
    // error_text explains why.
    const rt::Json& user = first_of(body, "data");
    const std::string* id = rt::text_member(user, "id");
    if (id == nullptr) {
      return rt::errorf("ユーザーを読めません（{}）", error_text(*reply));
    }
    t.user_id = *id;
    t.user_name = str_field(user, "display_name");
    return t;
  }
  auto reply = st.io.http("GET", youtube_url(st, "/channels?part=snippet&mine=true"),
                          auth_headers(st, p, t.access), "");
  if (!reply) {
    return std::move(reply).error();
  }
  rt::Json body = parse_reply(reply->body);
  const rt::Json& channel = first_of(body, "items");
  const std::string* id = rt::text_member(channel, "id");
  if (id == nullptr) {
    // Without an id, the status tells a failed request from an account that simply has no channel,
    // and the user gets a different message for each.
    if (!is_2xx(reply->status)) {
      return rt::errorf("チャンネルを読めません（{}）", error_text(*reply));
    }
    return rt::Error("この Google アカウントには YouTube のチャンネルがありません");
  }
  t.user_id = *id;
  const rt::Json* snippet = rt::member(channel, "snippet");
  t.user_name = snippet != nullptr ? str_field(*snippet, "title") : std::string();
  return t;
}

// Advances one pending login by at most one token poll. The flow stays while the answer is
// "authorization_pending" or "slow_down" or the transport fails; success, refusal and expiry clear
// it and call send_auth, so the views stop showing the code.
void poll_flow(State& st, Platform p) {
  Service& s = st.service(p);
  Clock::time_point now = st.now();
  if (!s.flow || now < s.flow->next_poll) {
    return;
  }
  if (now > s.flow->deadline) {
    s.flow.reset();
    s.error = "コードの期限が切れました。もう一度ログインしてください";
    send_auth(st);
    return;
  }
  // Moved on before the request, so a transport failure also waits a full interval instead of
  // being retried at the next pass.
  s.flow->next_poll = now + s.flow->interval;
  auto reply = send_token_poll(st, p, s.flow->device_code);
  // The flow survives a transport error and is polled again until its deadline, so a short outage
  // does not cost the user the login.
  if (!reply) {
    st.io.log_error(fmt::format("{}: {}", display_name(p), reply.error().message));
    return;
  }
  if (is_2xx(reply->status)) {
    rt::Json body = parse_reply(reply->body);
    auto user = look_up_user(
        st, p, Tokens{.access = str_field(body, "access_token"), .refresh = str_field(body, "refresh_token")});
    // The flow ends even when the look-up failed, because the token endpoint has already answered
    // this device code with success; the user then has to start a new login.
    s.flow.reset();
    if (user) {
      s.tokens = std::move(*user);
      s.error.reset();
      // Makes the figures due at once, replacing a time left over from an earlier login.
      s.next_stats = st.now();
    } else {
      // Only the error is set here, so tokens from an earlier login stay as they were.
      s.error = user.error().message;
    }
    save_tokens(st);
    send_auth(st);
    return;
  }
  // The code may arrive as "message" or as a text "error"; error_text covers both, so one
  // comparison serves both services.
  std::string code = error_text(*reply);
  if (code == "slow_down") {
    // RFC 8628: the longer interval holds for this wait and every later one.
    s.flow->interval = std::min(s.flow->interval + seconds(5), MAX_INTERVAL);
    // Replaces the time set before the request, which used the shorter interval: after one
    // "slow_down" 5 s becomes 10 s, after a second 15 s.
    s.flow->next_poll = st.now() + s.flow->interval;
    return;
  }
  if (code == "authorization_pending") {
    return;
  }
  s.flow.reset();
  // Codes other than a refusal by the user are shown as received, so an unexpected answer still
  // reaches the user.
  s.error = code == "access_denied" ? std::string("許可されませんでした") : fmt::format("ログインできません（{}）", code);
  send_auth(st);
}

}  // namespace

void start_login(State& st, Platform p) {
  auto flow = read_device_reply(st, p);
  Service& s = st.service(p);
  if (!flow) {
    // A failed start records the error only; a flow that was already pending stays and goes on
    // being polled.
    s.error = flow.error().message;
    return;
  }
  // Must come before the move below, which takes the address out of the local flow.
  st.io.open_address(flow->uri);
  // Replaces a flow still pending for this service, so its older device code is no longer polled.
  s.flow = std::move(*flow);
  s.error.reset();
}

void poll_logins(State& st) {
  poll_flow(st, Platform::Twitch);
  poll_flow(st, Platform::YouTube);
}

void open_flow(State& st, Platform p) {
  // Uses the stored address again without a new request, so the code already shown stays the valid
  // one; with no pending flow nothing happens.
  if (const auto& flow = st.service(p).flow) {
    st.io.open_address(flow->uri);
  }
}

}  // namespace ferntile::live
