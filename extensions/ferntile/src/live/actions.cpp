// Cell actions on the live channels: one request (or two) and a text for the phone.
#include <fmt/format.h>

#include "base/http.h"
#include "live/fields.h"
#include "live/logic.h"

namespace ferntile::live {

namespace {

// What an action ends in: an error, a text for the phone, or nothing.
struct Outcome {
  // Nothing is the default, so an empty Outcome sends no text to the phone.
  enum Kind { Nothing, Success, Failure } kind = Nothing;
  std::string text;
};
Outcome nothing() { return {}; }
Outcome success(std::string t) { return {Outcome::Success, std::move(t)}; }
Outcome failure(std::string t) { return {Outcome::Failure, std::move(t)}; }


// The seconds of an advertisement: 30 to 180, 30 when not a whole number.
std::int64_t ad_length(const rt::Json& action) {
  const rt::Json* v = rt::member(action, "length");
  if (v == nullptr || !v->is_number_integer()) {
    return 30;
  }
  // Clamped while still unsigned, so a huge value becomes 180 rather than turning negative in the
  // conversion. 20 gives 30, 90 stays 90, 600 gives 180.
  if (v->is_number_unsigned()) {
    return std::min<std::uint64_t>(std::max<std::uint64_t>(v->get<std::uint64_t>(), 30), 180);
  }
  auto n = v->get<std::int64_t>();
  return n < 0 ? 30 : std::clamp<std::int64_t>(n, 30, 180);
}

// Runs one Twitch operation and reports how it ended. Empty texts are refused before a request is
// made; errors from api_call are passed on as they are.
Outcome twitch_op(State& st, const std::string& op, const rt::Json& action) {
  // Empty without a login. The requests are still built then, and the result of api_call decides
  // the outcome.
  const std::string id = st.twitch.tokens ? st.twitch.tokens->user_id : std::string();
  // The encoded form is for query strings; JSON bodies take the plain id.
  const std::string qid = http::percent_encode(id);
  auto call = [&](const char* method, const std::string& path, std::optional<rt::Json> body) {
    return api_call(st, Platform::Twitch, method, helix_url(st, path), body);
  };
  // Suits operations whose success text is fixed. Those that put a value into the text, such as
  // "ad", build their outcome themselves.
  auto done = [](const rt::Result<rt::Json>& r, const char* text) {
    return r ? success(text) : failure(r.error().message);
  };
  if (op == "ad") {
    std::int64_t n = ad_length(action);
    auto r = call("POST", "/channels/commercial", rt::Json{{"broadcaster_id", id}, {"length", n}});
    // Reports the clamped length, which may differ from the one in the action.
    return r ? success(fmt::format("広告を {} 秒流します", n)) : failure(r.error().message);
  }
  if (op == "chat") {
    std::string text = trimmed_field(action, "message");
    if (text.empty()) {
      return failure("送る文が空です");
    }
    auto r = call("POST", "/chat/messages", rt::Json{{"broadcaster_id", id}, {"sender_id", id}, {"message", text}});
    if (!r) {
      return failure(r.error().message);
    }
    const rt::Json& first = first_of(*r, "data");
    // Twitch can accept the request and still drop the message, so a successful call is not
    // enough. An explicit false counts as failure; a missing or non-boolean "is_sent" is taken as
    // sent.
    if (const rt::Json* sent = rt::member(first, "is_sent"); sent != nullptr && sent->is_boolean() && !sent->get<bool>()) {
      const rt::Json* reason = rt::member(first, "drop_reason");
      return failure(fmt::format("送れませんでした（{}）", reason ? str_field(*reason, "message") : ""));
    }
    return nothing();
  }
  if (op == "clear") {
    // Without a message id this Twitch endpoint clears the whole chat. The broadcaster acts as
    // their own moderator, hence the same id twice.
    return done(call("DELETE", "/moderation/chat?broadcaster_id=" + qid + "&moderator_id=" + qid, std::nullopt),
                "チャットを消しました");
  }
  if (op == "clip") {
    return done(call("POST", "/clips?broadcaster_id=" + qid, std::nullopt), "クリップを作りました");
  }
  if (op == "title") {
    std::string title = trimmed_field(action, "title");
    if (title.empty()) {
      return failure("タイトルが空です");
    }
    return done(call("PATCH", "/channels?broadcaster_id=" + qid, rt::Json{{"title", title}}), "タイトルを変えました");
  }
  if (op == "marker") {
    rt::Json body{{"user_id", id}};
    // The description is optional, so an empty one is left out of the body rather than sent as an
    // empty string.
    if (std::string d = trimmed_field(action, "description"); !d.empty()) {
      body["description"] = d;
    }
    return done(call("POST", "/streams/markers", body), "マーカーを付けました");
  }
  if (op == "category") {
    std::string name = trimmed_field(action, "category");
    // Twitch sets a category by id, while the action holds a name. The first request looks the id
    // up and the second applies it; if no id is found, the channel stays as it is.
    auto found = call("GET", "/games?name=" + http::percent_encode(name), std::nullopt);
    if (!found) {
      return failure(found.error().message);
    }
    const std::string* game = rt::text_member(first_of(*found, "data"), "id");
    if (game == nullptr) {
      return failure(fmt::format("カテゴリ「{}」が見つかりません", name));
    }
    auto r = call("PATCH", "/channels?broadcaster_id=" + qid, rt::Json{{"game_id", *game}});
    return r ? success(fmt::format("カテゴリを「{}」にしました", name)) : failure(r.error().message);
  }
  if (op == "viewers" || op == "followers") {
    // Sends no request here: it moves the time of the next statistics to now and ends without a
    // text.
    st.twitch.next_stats = st.now();
    return nothing();
  }
  return failure(fmt::format("知らない操作です: {}", op));
}

Outcome youtube_op(State& st, const std::string& op, const rt::Json& action) {
  // Both operations act on the broadcast that is running, so they share the text check and the
  // lookup and part ways after it.
  if (op == "chat" || op == "title") {
    std::string text = trimmed_field(action, op == "chat" ? "message" : "title");
    if (text.empty()) {
      return failure(op == "chat" ? "送る文が空です" : "タイトルが空です");
    }
    auto broadcast = active_broadcast(st);
    if (!broadcast) {
      return failure(broadcast.error().message);
    }
    // The lookup has three results: an error, handled above; success without a broadcast, handled
    // here; and a broadcast.
    if (!broadcast->has_value()) {
      return failure("YouTube でライブ配信をしていません");
    }
    const rt::Json& b = **broadcast;
    const rt::Json* snippet = rt::member(b, "snippet");
    // Stands in for a missing snippet, so the lookups below find nothing instead of following a
    // null pointer. It is static because `snip` refers to it beyond this line.
    static const rt::Json none;
    const rt::Json& snip = snippet != nullptr ? *snippet : none;
    if (op == "chat") {
      const std::string* chat = rt::text_member(snip, "liveChatId");
      if (chat == nullptr) {
        return failure("ライブチャットがありません");
      }
      rt::Json body{{"snippet",
                     {{"liveChatId", *chat},
                      {"type", "textMessageEvent"},
                      {"textMessageDetails", {{"messageText", text}}}}}};
      auto r = api_call(st, Platform::YouTube, "POST", youtube_url(st, "/liveChat/messages?part=snippet"), body);
      // A sent message gives no text for the phone, as with Twitch chat; a failure does.
      return r ? nothing() : failure(r.error().message);
    }
    // A key that is absent becomes null in the request body.
    auto copied = [&](const rt::Json& obj, const char* key) {
      const rt::Json* v = rt::member(obj, key);
      return v != nullptr ? *v : rt::Json(nullptr);
    };
    // A YouTube update replaces the whole snippet part, so a field left out would lose its value.
    // The description and the scheduled start are therefore copied from the broadcast just read,
    // and the title alone changes.
    rt::Json body{{"id", copied(b, "id")},
                  {"snippet",
                   {{"title", text},
                    {"description", copied(snip, "description")},
                    {"scheduledStartTime", copied(snip, "scheduledStartTime")}}}};
    auto r = api_call(st, Platform::YouTube, "PUT", youtube_url(st, "/liveBroadcasts?part=snippet"), body);
    return r ? success("タイトルを変えました") : failure(r.error().message);
  }
  if (op == "viewers" || op == "subscribers") {
    st.youtube.next_stats = st.now();
    return nothing();
  }
  return failure(fmt::format("知らない操作です: {}", op));
}

}  // namespace

// Entry point for a cell's live action. Another or missing kind is ignored without a log entry or
// a text. Otherwise the operation runs to its end here, a failure is both logged and shown, a
// success is shown, and Nothing stays silent.
void run_action(State& st, const rt::Json& action, const std::string& target) {
  const std::string* kind = rt::text_member(action, "kind");
  if (kind == nullptr || (*kind != "twitch" && *kind != "youtube")) {
    return;
  }
  // A missing or blank "op" matches no operation and ends in the unknown-operation failure.
  std::string op = trimmed_field(action, "op");
  Outcome out = *kind == "twitch" ? twitch_op(st, op, action) : youtube_op(st, op, action);
  if (out.kind == Outcome::Failure) {
    st.io.log_error(out.text);
  }
  if (out.kind != Outcome::Nothing) {
    st.io.channel->ext_send(target, rt::Json{{"kind", "toast"}, {"text", out.text}});
  }
}

}  // namespace ferntile::live
