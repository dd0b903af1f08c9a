// While connected: the refresh, events, commands, actions, sliders and the
// "obs/lists" reply.

#include <fmt/format.h>

#include "obs/fader.h"
#include "obs/fields.h"
#include "obs/protocol.h"
#include "obs/worker.h"

namespace ferntile::obs {

namespace {

// The `key` texts of the elements of the array `list` in `data`.
std::vector<std::string> names_of(const rt::Json& data, const char* list, const char* key) {
  std::vector<std::string> out;
  const rt::Json* arr = rt::member(data, list);
  // A missing or malformed list counts as an empty one, and an element without the text is
  // skipped, so the result can be shorter than the array.
  if (arr == nullptr || !arr->is_array()) {
    return out;
  }
  for (const auto& el : *arr) {
    if (const std::string* s = rt::text_member(el, key)) {
      out.push_back(*s);
    }
  }
  return out;
}

constexpr const char* NAME_MISSING = "名前が設定されていません";

}  // namespace

// Serves one connection until it ends or the settings change, and returns why. `was_up` is set
// only once the first refresh has succeeded, so the caller can tell a connection that worked from
// one that failed before its first status.
rt::Task<Worker::RunEnd> Worker::run_connected(Connection& c, bool& was_up) {
  if (auto r = co_await refresh(c); !r) {
    co_return RunEnd{failed_on(c, std::move(r).error())};
  }
  // Events that came while the refresh waited are newer than its answers.
  apply_events(c);
  push_status();
  was_up = true;
  for (;;) {
    // Commands one at a time, in the order they came.
    while (!commands_.empty()) {
      // A value here means the connection is finished with; a command that merely failed has been
      // reported already and yields none.
      if (auto end = co_await handle_connected(c, take_command())) {
        co_return std::move(*end);
      }
    }
    // Events that came during requests first, then those read since: arrival
    // order.
    apply_events(c);
    while (!c.frames.empty()) {
      rt::Json msg = std::move(c.frames.front());
      c.frames.pop_front();
      // Only events matter here, as no request is waiting: a response found now is a late one and
      // is dropped.
      if (op_of(msg) == op::EVENT) {
        if (const rt::Json* d = rt::member(msg, "d")) {
          apply_event(status_, c.items, *d);
        }
      }
    }
    // Tested after the queue is emptied, so messages read before the end are still applied.
    if (c.ended) {
      c.closed = true;
      co_return RunEnd{Failure{Reason::Lost, rt::Error(c.ended->text)}};
    }
    // One push for the whole batch: ten events in the queue are applied first and lead to a single
    // call.
    push_status();
    // No deadline, unlike the waits inside a request: an idle connection is not an error.
    co_await wait(&c, true, std::nullopt);
  }
}

void Worker::apply_events(Connection& c) {
  while (!c.pending_events.empty()) {
    apply_event(status_, c.items, c.pending_events.front());
    c.pending_events.pop_front();
  }
}

// Reads the whole state anew, one request after another. The scene, stream and record answers are
// required and a failure of one ends the refresh; the watched items after them are optional.
rt::Task<rt::Result<void>> Worker::refresh(Connection& c) {
  auto scene = co_await request(c, "GetCurrentProgramScene");
  if (!scene) {
    co_return std::move(scene).error();
  }
  auto stream = co_await request(c, "GetStreamStatus");
  if (!stream) {
    co_return std::move(stream).error();
  }
  auto record = co_await request(c, "GetRecordStatus");
  if (!record) {
    co_return std::move(record).error();
  }
  status_.scene = str_field(*scene, "currentProgramSceneName");
  status_.streaming = flag(*stream, "outputActive");
  // A paused recording is a recording, whatever "outputActive" says of it.
  status_.paused = flag(*record, "outputPaused");
  // Needs `paused` to be set first. With "outputActive" false and "outputPaused" true, recording
  // comes out true.
  status_.recording = flag(*record, "outputActive") || status_.paused;

  // One item that cannot be read is left out; nothing is reported.
  status_.muted.clear();
  // The map was emptied first, so a name no longer watched disappears and one that fails now does
  // not keep its old value.
  for (const auto& input : watched_.mute) {
    if (auto r = co_await request(c, "GetInputMute", {{"inputName", input}})) {
      status_.muted[input] = flag(*r, "inputMuted");
    }
  }
  status_.volumes.clear();
  for (const auto& input : watched_.volume) {
    if (auto r = co_await request(c, "GetInputVolume", {{"inputName", input}})) {
      status_.volumes[input] = fader_level(member_or_null(*r, "inputVolumeDb"));
    }
  }
  status_.visible.clear();
  // Cached ids are forgotten too, so that each refresh asks OBS for them again instead of using an
  // id from before.
  c.items.clear();
  for (const auto& [scene_name, source] : watched_.visible) {
    auto id = co_await scene_item_id(c, scene_name, source);
    if (!id) {
      continue;
    }
    if (auto r = co_await request(c, "GetSceneItemEnabled", {{"sceneName", scene_name}, {"sceneItemId", *id}})) {
      status_.visible[visible_key(scene_name, source)] = flag(*r, "sceneItemEnabled");
    }
  }
  // The loops above swallow failures, so a connection lost during them would otherwise pass for a
  // good refresh. After the loss the remaining requests return at once, since request checks
  // `closed` first.
  if (c.closed) {
    co_return rt::Error("OBS との接続が切れました");
  }
  co_return rt::ok();
}

rt::Task<rt::Result<std::int64_t>> Worker::scene_item_id(Connection& c, const std::string& scene,
                                                         const std::string& source) {
  auto key = std::pair{scene, source};
  // The id is asked for once per scene and source, then taken from the cache until a refresh
  // clears it.
  if (auto it = c.items.find(key); it != c.items.end()) {
    co_return it->second;
  }
  auto r = co_await request(c, "GetSceneItemId", {{"sceneName", scene}, {"sourceName", source}});
  if (!r) {
    co_return std::move(r).error();
  }
  const rt::Json* id = rt::member(*r, "sceneItemId");
  // An unsigned number above INT64_MAX would not fit the signed result: 9223372036854775807 is
  // accepted, 9223372036854775808 is refused.
  if (id == nullptr || !id->is_number_integer() ||
      (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    co_return rt::Error("ソースが見つかりません");
  }
  // Only a valid id is stored; a failed lookup leaves no entry and is tried again next time.
  c.items[key] = id->get<std::int64_t>();
  co_return id->get<std::int64_t>();
}

// Returns a value only when run_connected must stop: new connection settings or a failure that
// ends the connection. Otherwise it returns none and the loop goes on.
rt::Task<std::optional<Worker::RunEnd>> Worker::handle_connected(Connection& c, Command cmd) {
  if (auto* cfg = std::get_if<Config>(&cmd)) {
    if (read_settings(cfg->config)) {
      co_return RunEnd{};  // reconnect with the new settings
    }
    // Same connection; the watched names may have changed.
    if (auto r = co_await refresh(c); !r) {
      // Here even a request that merely timed out ends the run, as the state could not be read;
      // failed_on tells that case from a lost connection.
      co_return RunEnd{failed_on(c, std::move(r).error())};
    }
    co_return std::nullopt;
  }
  if (auto* push = std::get_if<Push>(&cmd)) {
    out_.channel->ext_send(push->target, status_json(status_));
    co_return std::nullopt;
  }
  if (auto* api = std::get_if<Api>(&cmd)) {
    if (api->op == "status") {
      // Answered from the state kept here, without asking OBS.
      reply_api(api->req_id, 200, status_json(status_));
    } else if (api->op == "lists") {
      co_await answer_lists(c, api->req_id);
    } else {
      reply_api(api->req_id, 404, {{"error", "not found"}});
    }
    co_return std::nullopt;
  }
  // Actions and sliders share the error handling below; `r` starts as success, so nothing is
  // reported unless one of them fails.
  rt::Result<void> r = rt::ok();
  std::string target;
  if (auto* action = std::get_if<Action>(&cmd)) {
    target = action->target;
    r = co_await run_action(c, action->action);
  } else if (auto* slide = std::get_if<Slide>(&cmd)) {
    target = slide->target;
    r = co_await run_slide(c, *slide);
  }
  if (!r) {
    // A lost connection ends the run without a toast. A refusal by OBS, a missing name or a late
    // answer leaves it open, and only the sender of the command is told.
    if (c.closed) {
      co_return RunEnd{failed_on(c, std::move(r).error())};
    }
    toast(target, fmt::format("OBS: {}", r.error().message));
  }
  co_return std::nullopt;
}

rt::Task<rt::Result<void>> Worker::run_action(Connection& c, const rt::Json& action) {
  const std::string op = str_field(action, "obs");
  const std::string name = trimmed(action, "name");
  // Keeps the error and drops the response data, which these operations do not need.
  auto done = [](rt::Result<rt::Json> r) -> rt::Result<void> {
    if (!r) {
      return std::move(r).error();
    }
    return rt::ok();
  };
  if (op == "scene") {
    if (name.empty()) {
      co_return rt::Error(NAME_MISSING);
    }
    co_return done(co_await request(c, "SetCurrentProgramScene", {{"sceneName", name}}));
  }
  if (op == "stream") {
    co_return done(co_await request(c, "ToggleStream"));
  }
  if (op == "record") {
    co_return done(co_await request(c, "ToggleRecord"));
  }
  if (op == "recordPause") {
    // Decided from the known status, so no request is sent when nothing is being recorded. A
    // paused recording passes, because refresh counts it as recording.
    if (!status_.recording) {
      co_return rt::Error("録画していません");
    }
    co_return done(co_await request(c, "ToggleRecordPause"));
  }
  if (op == "replay") {
    co_return done(co_await request(c, "SaveReplayBuffer"));
  }
  if (op == "mute") {
    if (name.empty()) {
      co_return rt::Error(NAME_MISSING);
    }
    co_return done(co_await request(c, "ToggleInputMute", {{"inputName", name}}));
  }
  if (op == "source") {
    if (name.empty()) {
      co_return rt::Error(NAME_MISSING);
    }
    std::string scene = trimmed(action, "scene");
    // Without a scene in the action, the source is looked for in the program scene as last known.
    if (scene.empty()) {
      scene = status_.scene;
    }
    auto id = co_await scene_item_id(c, scene, name);
    if (!id) {
      co_return std::move(id).error();
    }
    // The switch takes two steps, reading the present state and then setting its opposite. Events
    // that arrive between them are queued by request and applied later.
    auto now = co_await request(c, "GetSceneItemEnabled", {{"sceneName", scene}, {"sceneItemId", *id}});
    if (!now) {
      co_return std::move(now).error();
    }
    const rt::Json* enabled = rt::member(*now, "sceneItemEnabled");
    // True becomes false and false becomes true; an answer without a boolean makes the source
    // visible.
    bool next = enabled != nullptr && enabled->is_boolean() ? !enabled->get<bool>() : true;
    co_return done(co_await request(c, "SetSceneItemEnabled",
                                    {{"sceneName", scene}, {"sceneItemId", *id}, {"sceneItemEnabled", next}}));
  }
  co_return rt::errorf("知らない操作です: {}", op);
}

rt::Task<rt::Result<void>> Worker::run_slide(Connection& c, const Slide& slide) {
  if (slide.name.empty()) {
    co_return rt::Error("音声の名前が設定されていません");
  }
  auto db = fader_db(slide.value);
  rt::Json data = {{"inputName", slide.name}};
  // A slider value without a decibel figure is sent as multiplier 0, which is silence; the request
  // carries one of the two fields, not both.
  if (db) {
    data["inputVolumeDb"] = *db;
  } else {
    data["inputVolumeMul"] = 0;
  }
  auto r = co_await request(c, "SetInputVolume", std::move(data));
  if (!r) {
    co_return std::move(r).error();
  }
  co_return rt::ok();
}

// Sends exactly one reply: the full lists, or 502 at the first failure, with no partial result. It
// returns nothing to the caller, so a lost connection is picked up by the loop in run_connected.
rt::Task<void> Worker::answer_lists(Connection& c, const rt::Json& req_id) {
  auto fail = [&](const rt::Error& e) { reply_api(req_id, 502, {{"error", e.message}}); };
  auto scenes = co_await request(c, "GetSceneList");
  if (!scenes) {
    fail(scenes.error());
    co_return;
  }
  auto inputs = co_await request(c, "GetInputList");
  if (!inputs) {
    fail(inputs.error());
    co_return;
  }
  auto scene_names = names_of(*scenes, "scenes", "sceneName");
  rt::Json sources = rt::Json::object();
  // One request per scene, in turn: with 10 scenes the reply takes 12 requests, and other commands
  // wait meanwhile.
  for (const auto& scene : scene_names) {
    auto items = co_await request(c, "GetSceneItemList", {{"sceneName", scene}});
    if (!items) {
      fail(items.error());
      co_return;
    }
    sources[scene] = names_of(*items, "sceneItems", "sourceName");
  }
  reply_api(req_id, 200,
            {{"scenes", scene_names}, {"inputs", names_of(*inputs, "inputs", "inputName")}, {"sources", sources}});
}

}  // namespace ferntile::obs
