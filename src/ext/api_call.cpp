// An extension's "api" line: a request to the application's own routes, run
// in process behind the same guard as a network request (the router the
// server start hands over), answered with one "api-response" line.

#include "ext/channel.h"
#include "rt/text.h"

namespace ext {

namespace {

constexpr std::size_t MAX_REPLY_BODY = 64 * 1024 * 1024;

// Visible ASCII without the characters no request target may hold.
bool is_target(std::string_view s) {
  static constexpr std::string_view refused = "\"<>\\^`{|}";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || refused.find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The call's reply: an error, or what the route answered.
rt::Task<protocol::ApiResponse> run_call(const protocol::Api& call, const Router& router) {
  auto answer = [&](unsigned status, rt::Json body) {
    return protocol::ApiResponse{call.req_id, status, std::move(body)};
  };
  const std::string path = call.path.value_or(std::string());
  if (path.size() < 5 || !path.starts_with("/api/")) {
    co_return answer(400, rt::Json{{"error", "path は /api/ で始めてください"}});
  }
  // On the text as written: a decoded or normalised form never reaches the
  // key's routes, whose table matches raw paths.
  if (path.starts_with("/api/key/")) {
    co_return answer(403, rt::Json{{"error", "接続キーの操作は拡張機能からは呼べません"}});
  }
  const std::string method = call.method.value_or(std::string("GET"));
  if (!rt::http_token(method)) {
    co_return answer(400, rt::Json{{"error", "invalid HTTP method"}});
  }
  if (!is_target(path)) {
    co_return answer(400, rt::Json{{"error", "invalid uri character"}});
  }

  ApiRequest req{method, path, {}};
  if (!call.body.is_null()) {
    req.body = rt::dump(call.body);
  }
  ApiResponse res = co_await router(std::move(req));

  std::string_view text = res.body.size() > MAX_REPLY_BODY ? std::string_view() : std::string_view(res.body);
  rt::Json body = parse_line(text);
  if (body.is_discarded()) {
    body = rt::utf8_lossy(text);
  }
  co_return answer(res.status, std::move(body));
}

}  // namespace

// The reply waits for room in the extension's input rather than being
// dropped: the call keeps its place among the API_CALLS meanwhile, so an
// extension that does not read its answers stops getting calls through, and
// the wait ends with the run (its input queue closes when the process goes).
rt::Task<void> call_api(rt::Json msg, Router router, StdinTx reply_to, std::shared_ptr<const void> held) {
  const auto call = protocol::Api::read(msg);
  auto reply = co_await run_call(call, router);
  co_await reply_to.send(rt::dump(reply.write()));
  held.reset();
}

}  // namespace ext
