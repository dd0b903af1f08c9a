// Authorised REST requests with the token refresh, and reading failed replies.
#include <fmt/format.h>

#include "base/http.h"
#include "live/fields.h"
#include "live/logic.h"

namespace ferntile::live {

namespace {

constexpr const char* NO_TWITCH_CLIENT = "Twitch のクライアント ID を入れてください";

bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }

// The refresh request of the service's token endpoint.
rt::Result<HttpReply> send_refresh(State& st, Platform p, const std::string& refresh) {
  std::string url;
  std::string form;
  if (p == Platform::Twitch) {
    url = st.endpoints.twitch_auth + "/oauth2/token";
    form = http::form_encode(
        {{"client_id", st.twitch_client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  } else {
    // An unset client gives an empty id and secret, so the request still goes out and a refusal
    // comes back as an ordinary status for refresh_tokens to handle.
    const GoogleClient client = st.google.value_or(GoogleClient{});
    url = st.endpoints.google_auth + "/token";
    form = http::form_encode({{"client_id", client.id},
                              {"client_secret", client.secret},
                              {"grant_type", "refresh_token"},
                              {"refresh_token", refresh}});
  }
  return st.io.http("POST", url, form_headers(), form);
}

// Gets a new access token; an error text when the call cannot go on.
rt::Result<void> refresh_tokens(State& st, Platform p) {
  // The caller must have checked that s.tokens holds a value, as api_call does; it is dereferenced
  // here without a test.
  Service& s = st.service(p);
  if (s.tokens->refresh.empty()) {
    return rt::Error("ログインし直してください");
  }
  auto reply = send_refresh(st, p, s.tokens->refresh);
  // A transport failure leaves the tokens in place, so a network outage does not log the user out
  // and a later call can try again.
  if (!reply) {
    return std::move(reply).error();
  }
  // A status outside 2xx ends the login: the tokens are dropped first, so that save_tokens and
  // send_auth both work from the logged-out state, and the next api_call stops at its login check.
  if (!is_2xx(reply->status)) {
    s.tokens.reset();
    s.error = fmt::format("{} のログインが切れました。ログインし直してください", display_name(p));
    save_tokens(st);
    send_auth(st);
    return rt::errorf("{} のログインが切れました（PC の設定画面でログインし直してください）", display_name(p));
  }
  rt::Json body = parse_reply(reply->body);
  std::string access = str_field(body, "access_token");
  if (access.empty()) {
    // Storing an empty token would send every later call unauthorised.
    return rt::errorf("{}: 返事の形が分かりません", display_name(p));
  }
  s.tokens->access = std::move(access);
  // The reply may leave out a refresh token; the old one is then kept, since clearing it would
  // make the next refresh impossible.
  if (std::string refresh = str_field(body, "refresh_token"); !refresh.empty()) {
    s.tokens->refresh = std::move(refresh);
  }
  save_tokens(st);
  return rt::ok();
}

}  // namespace

// The token is a parameter rather than read from the state because look_up_user calls this before
// the new tokens are stored there.
Headers auth_headers(const State& st, Platform p, const std::string& access) {
  Headers h{{"Authorization", "Bearer " + access}};
  if (p == Platform::Twitch) {
    h.emplace_back("Client-Id", st.twitch_client_id);
  }
  return h;
}

Headers form_headers() { return {{"Content-Type", "application/x-www-form-urlencoded"}}; }

// Tries the known error shapes in order: {"error": {"message": "x"}} gives "x", then a top-level
// "message", then a plain text "error" such as "access_denied". A body with none of them, or one
// that is not JSON, gives for example "HTTP 503". poll_flow compares the result with device-flow
// codes, so the text must stay unchanged.
std::string error_text(const HttpReply& reply) {
  rt::Json body = parse_reply(reply.body);
  if (const rt::Json* err = rt::member(body, "error"); err != nullptr && err->is_object()) {
    if (const std::string* m = rt::text_member(*err, "message")) {
      return *m;
    }
  }
  if (const std::string* m = rt::text_member(body, "message")) {
    return *m;
  }
  if (const std::string* m = rt::text_member(body, "error")) {
    return *m;
  }
  return fmt::format("HTTP {}", reply.status);
}

rt::Result<rt::Json> api_call(State& st, Platform p, const std::string& method, const std::string& url,
                              const std::optional<rt::Json>& body) {
  // The second pass exists only for a 401 that refresh_tokens answered with a new token.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Service& s = st.service(p);
    if (!s.tokens) {
      return rt::errorf("{} にログインしていません（PC の設定画面でログインしてください）", display_name(p));
    }
    if (p == Platform::Twitch && st.twitch_client_id.empty()) {
      return rt::Error(NO_TWITCH_CLIENT);
    }
    // Built anew in each pass, so that the retry carries the refreshed access token.
    Headers headers = auth_headers(st, p, s.tokens->access);
    std::string bytes;
    if (body) {
      bytes = rt::dump(*body);
      headers.emplace_back("Content-Type", "application/json");
    }
    auto reply = st.io.http(method, url, headers, bytes);
    if (!reply) {
      return std::move(reply).error();
    }
    if (is_2xx(reply->status)) {
      // A 2xx body that is not JSON, an empty one included, still counts as success and gives
      // null, so callers must expect missing members.
      return parse_reply(reply->body);
    }
    // A 401 on the second pass is reported like other failures, which stops a refused token from
    // causing endless refreshes.
    if (reply->status != 401 || attempt == 1) {
      return rt::errorf("{}: {}", display_name(p), error_text(*reply));
    }
    if (auto r = refresh_tokens(st, p); !r) {
      return std::move(r).error();
    }
  }
  // Not reached, since the second pass returns on each of its paths.
  return rt::Error("unreachable");
}

}  // namespace ferntile::live
