/*
 * Takes each line from the host, finds the handler for its type and runs it on the one PanelState,
 * which the handlers share without locks because they run one after another. Registration loads
 * the configuration and a save replaces it whole; either way the OBS, live and volume threads are
 * then sent their part again. Presses, slides and steps look their cell up in the current
 * configuration, so a message that names a cell no longer there does nothing. Answers go out
 * through `out`, either from here or from the thread that was handed the request.
 */
#include "panel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "actions/actions.h"
#include "actions/foreground.h"
#include "base/output.h"
#include "extensions/kit/host.h"
#include "base/text.h"
#include "files/config_files.h"
#include "files/media.h"
#include "obs_password.h"
#include "rt/json_strict.h"
#include "rt/text.h"

namespace ferntile {

namespace {

// Sends the whole set and not a change, so a phone that has just said hello gets the same message
// as after a press.
void send_toggles(const PanelState& state, std::string_view to) {
  state.out.ext_send(to, Json{{"kind", "toggles"}, {"on", state.toggles}});
}

// Must follow every change of state.config, as the threads work from what they were last sent. The
// volume thread only learns whether a volume slider exists.
void send_config_to_threads(PanelState& state) {
  state.obs.send_now(obs::Config{state.config});
  state.live.send_now(live::Config{state.config});
  state.volume.send_now(volume::Config{has_volume_slider(state.config)});
}

// put_config measures this line before it saves and writes it afterwards, so the size check and
// the broadcast must both build it here.
Json broadcast_line(const Json& config) {
  return ext::protocol::Send{"mobiles", Json{{"kind", "config"}, {"config", panel_config(config)}}}.write();
}

// Keeps the toggle keys that still name a cell.
void prune_toggles(PanelState& state) {
  for (auto it = state.toggles.begin(); it != state.toggles.end();) {
    const std::string& key = *it;
    // Splits at the first two slashes, and the rest is the cell key, which may hold slashes
    // itself: "main/p1/0/2" has them at 4 and 7 and gives "main", "p1" and "0/2". A key with fewer
    // than two slashes is dropped.
    auto a = key.find('/');
    auto b = a == std::string::npos ? std::string::npos : key.find('/', a + 1);
    bool keep = b != std::string::npos &&
                find_cell(state.config, std::string_view(key).substr(0, a),
                          std::string_view(key).substr(a + 1, b - a - 1), std::string_view(key).substr(b + 1)) !=
                    nullptr;
    // erase returns the next valid iterator; stepping on from an erased one would be undefined.
    it = keep ? std::next(it) : state.toggles.erase(it);
  }
}

struct Reply {
  int status;
  Json body;
};

// The order matters: state stays untouched until split_secrets has succeeded, so a refused save
// leaves the running configuration in place. forget_password also waits for that success. Media
// and toggles are pruned after the swap because they are checked against the new cells.
Reply put_config(PanelState& state, Json body) {
  const Json* profiles = rt::member(body, "profiles");
  if (profiles == nullptr || !profiles->is_array() || profiles->empty()) {
    return {400, Json{{"error", "profiles がありません"}}};
  }
  // Counts the bytes of the line the phones would get, without "obs" and "youtube": 262080 bytes
  // pass, 262081 are refused.
  if (rt::dump(broadcast_line(body)).size() > MAX_CONFIG_LINE) {
    return {413, Json{{"error", "too-large"}}};
  }
  // Another OBS server never gets the login reply of this one's password.
  const bool password_goes = !password_stays(body, state.config);
  if (password_goes) {
    body["obs"].erase("password");
  }
  if (auto st = split_secrets(body); !st) {
    return {400, Json{{"error", st.error().message}}};
  }
  if (password_goes) {
    forget_password(body);
  }
  state.config = std::move(body);
  // The save stands in for the file that could not be read, so the GET routes stop answering 500.
  state.config_problem.reset();
  send_config_to_threads(state);
  files::prune_media(state.config);
  prune_toggles(state);
  state.out.write_line(broadcast_line(state.config));
  return {200, Json{{"ok", true}}};
}

// Only the computer's own desktop page may set a secret: a phone with the
// key reaches the same routes.
Reply put_secrets(PanelState& state, const Json& body, bool loopback) {
  if (!loopback) {
    return {403, Json{{"error", "PC 本体からのみ操作できます"}}};
  }
  auto config = set_secrets(state.config, body);
  if (!config) {
    return {400, Json{{"error", config.error().message}}};
  }
  // Runs only after set_secrets has accepted the body, and ties the password to the server of the
  // resulting configuration. A body without "obsPassword" leaves the recorded server alone.
  if (const Json* password = rt::member(body, "obsPassword")) {
    password_set_for(*config, *password);
  }
  state.config = std::move(*config);
  send_config_to_threads(state);
  return {200, Json{{"ok", true}}};
}

// "ext-api": the route table. Replies of the threads are written by them.
bool handle_ext_api(PanelState& state, Json& msg) {
  // The first matching route wins. Branches that return early hand `req_id` to another thread,
  // which owes the reply; the others fill `reply` and reach the single write at the end.
  auto call = ext::protocol::ExtApi::read(std::move(msg));
  const std::string method = call.method.value_or(std::string());
  const std::string path = call.path.value_or(std::string());
  Json req_id = std::move(call.req_id);
  // Moves the body out only in the branch that needs it, so it may be called once per request.
  auto take_body = [&] { return std::move(call.body); };
  // The prefix is cut off before the thread sees the path: "obs/scenes" arrives as "scenes".
  if (method == "GET" && path.starts_with("obs/")) {
    state.obs.send_now(obs::Api{std::move(req_id), path.substr(4)});
    return true;
  }
  if (path.starts_with("live/")) {
    state.live.send_now(live::ExtApi{method, path.substr(5), std::move(req_id), take_body()});
    return true;
  }
  if (method == "POST" && (path == "profile/import-files" || path == "profile/export")) {
    // File work runs on its own thread so that the next lines are not held up. std::thread copies
    // its arguments, hence std::ref for the channel, which must outlive the detached thread. The
    // last argument is true for an export and false for an import.
    std::thread(files::import_export_job, std::ref(state.out), std::move(req_id), take_body(),
                path == "profile/export")
        .detach();
    return true;
  }
  if (path == "appvol/apps") {
    // Answers an empty list for any method. The channel is captured by reference and the request
    // id is moved in, since `state` is not for other threads.
    std::thread([&out = state.out, req_id = std::move(req_id)] { out.write_api_response(req_id, 200, Json::array()); })
        .detach();
    return true;
  }
  // Stays in force for unknown paths and for known ones with another method, such as POST
  // "config".
  Reply reply{404, Json{{"error", "not found"}}};
  if (method == "GET" && path == "config") {
    // Never the page's default in place of a file that is still there.
    reply = state.config_problem ? Reply{500, *state.config_problem} : Reply{200, without_secrets(state.config)};
  } else if (method == "GET" && path == "panel-config") {
    // Gives only the fact that the settings are unreadable, without the file paths that "config"
    // returns.
    reply = state.config_problem ? Reply{500, Json{{"error", "設定を読めません"}}} : Reply{200, panel_config(state.config)};
  } else if (method == "GET" && path == "foreground/recent") {
    reply = {200, foreground::recent_apps()};
  } else if (method == "PUT" && path == "config") {
    // The page was given its configuration through without_secrets, so what it sends back first
    // goes through keeping_secrets with the current one.
    reply = put_config(state, keeping_secrets(take_body(), state.config));
  } else if (method == "PUT" && path == "secrets") {
    reply = put_secrets(state, call.body, call.loopback);
  }
  // A failed write returns false, which handle_line passes on to end the program.
  return state.out.write_api_response(req_id, reply.status, std::move(reply.body));
}

void handle_press(PanelState& state, const Json& m, const std::string& target) {
  const std::string profile = str_field(m, "profile");
  const std::string page = str_field(m, "page");
  const std::string cell_key = str_field(m, "cell");
  const Json* hold_v = rt::member(m, "hold");
  const bool hold = hold_v != nullptr && hold_v->is_boolean() && hold_v->get<bool>();
  const Json* cell = find_cell(state.config, profile, page, cell_key);
  if (cell == nullptr) {
    return;
  }
  // A held cell runs its "hold" entry, a short press its "action". A missing entry is still passed
  // on, as null.
  const Json* action = rt::member(*cell, hold ? "hold" : "action");
  const std::string key = toggle_key(profile, page, cell_key);
  actions::run_cell_action({state.obs, state.live, target, &state.out}, action != nullptr ? *action : Json(nullptr),
                           hold, key);
  const Json* toggle = rt::member(*cell, "toggle");
  if (!hold && toggle != nullptr && toggle->is_boolean() && toggle->get<bool>()) {
    // erase doubles as the test: 1 means the toggle was on and is now off, 0 means it was off and
    // must be inserted. Holding a cell never flips it, and the new set goes to all phones, not
    // just the one that pressed.
    if (state.toggles.erase(key) == 0) {
      state.toggles.insert(key);
    }
    send_toggles(state, "mobiles");
  }
}

// The slider cell named by a "slide" or "step" message, and its "slide".
std::optional<Json> slider_of(const PanelState& state, const Json& m) {
  // Tells two absences apart: nullopt when the message names no slider cell, null when the slider
  // has no "slide".
  const Json* cell =
      find_cell(state.config, str_field(m, "profile"), str_field(m, "page"), str_field(m, "cell"));
  if (cell == nullptr || str_field(*cell, "type") != "slider") {
    return std::nullopt;
  }
  const Json* slide = rt::member(*cell, "slide");
  return slide != nullptr ? *slide : Json(nullptr);
}

void handle_slide(PanelState& state, const Json& m, const std::string& target) {
  auto slide = slider_of(state, m);
  if (!slide) {
    return;
  }
  const double value = slide_value(m);
  const std::string kind = str_field(*slide, "kind");
  // Sliders of kind "keys" are passed over here; they work through "step" messages.
  if (kind == "volume") {
    state.volume.send_now(volume::Set{target, static_cast<float>(value)});
  } else if (kind == "obs") {
    state.obs.send_now(obs::Slide{value, std::string(rt::trim(str_field(*slide, "name"))), target});
  }
}

void handle_step(PanelState& state, const Json& m, const std::string& target) {
  auto slide = slider_of(state, m);
  if (!slide || str_field(*slide, "kind") != "keys") {
    return;
  }
  // step_count keeps this within -20..20, so std::abs cannot overflow and one message sends at
  // most 20 key presses. With n = -3 the "down" keys are sent three times.
  const std::int64_t n = step_count(m);
  if (n == 0) {
    return;
  }
  const Json* keys = rt::member(*slide, n > 0 ? "up" : "down");
  const Json action{{"kind", "key"}, {"keys", keys != nullptr ? *keys : Json(nullptr)}};
  const actions::ActionContext ctx{state.obs, state.live, target, &state.out};
  for (std::int64_t i = 0; i < std::abs(n); ++i) {
    // The first failure ends the loop, so the phone sees one toast and not one for each step.
    if (auto r = actions::run_action(ctx, action, false); !r) {
      log_error(fmt::format("slider: {}", r.error().message));
      send_toast(state.out, target, r.error().message);
      return;
    }
  }
}

// Brings a newly arrived phone up to date. Toggles and the foreground app are sent from here,
// while each thread is asked to push its own state to this phone.
void handle_hello(PanelState& state, const std::string& target) {
  send_toggles(state, target);
  if (auto app = foreground::current_app()) {
    state.out.ext_send(target, Json{{"kind", "foreground"}, {"app", *app}});
  }
  state.obs.send_now(obs::Push{target});
  state.live.send_now(live::Push{target});
  state.volume.send_now(volume::Push{target});
}

bool handle_ext_message(PanelState& state, Json& line) {
  auto msg = ext::protocol::Message::read(std::move(line));
  const Json& message = msg.msg;
  const std::string kind = str_field(message, "kind");
  if (msg.from_mobile()) {
    // Without a phone id the answers go to "mobiles", the target used for broadcasts.
    const std::string target = msg.mobile_id.value_or("mobiles");
    if (kind == "hello") {
      handle_hello(state, target);
    } else if (kind == "press") {
      handle_press(state, message, target);
    } else if (kind == "slide") {
      handle_slide(state, message, target);
    } else if (kind == "step") {
      handle_step(state, message, target);
    }
  } else if (msg.from_host() && kind == "pick-file") {
    const Json* req = rt::member(message, "reqId");
    files::pick_file(state.out, req != nullptr ? *req : Json(nullptr), str_field(message, "what"),
                     str_field(message, "title"));
  }
  // Unknown kinds and senders are ignored and do not end the program.
  return true;
}

// The reply to the cursor action's "GET /api/state": flip the cursor.
bool handle_api_response(PanelState& state, Json& msg) {
  auto answer = ext::protocol::ApiResponse::read(msg);
  // Only a reply to a request still noted as pending is acted on, and taking it removes the note.
  if (!state.out.take_pending(answer.req_id)) {
    return true;
  }
  const Json* shown = rt::member(answer.body, "showCursor");
  // A shown cursor (true) sends false and a hidden one sends true. A missing or non-boolean value
  // sends false, which hides the cursor.
  const bool show = shown != nullptr && shown->is_boolean() ? !shown->get<bool>() : false;
  state.out.host_api("POST", "/api/cursor", Json{{"show", show}}, false);
  return true;
}

bool handle_registered(PanelState& state, Json& msg) {
  Loaded loaded = load_settings(ext::protocol::Registered::read(msg).config);
  // Must come before send_config_to_threads, so the OBS thread never receives a password set for
  // another server.
  state.config = keep_password_for_its_server(std::move(loaded.config));
  state.config_problem.reset();
  if (loaded.problem) {
    const auto& p = *loaded.problem;
    state.config_problem = Json{{"error", p.error},
                                {"file", p.file.string()},
                                {"kept", p.kept ? Json(p.kept->string()) : Json(nullptr)}};
  }
  send_config_to_threads(state);
  return true;
}

// What each line from the host does; false ends the program.
using Handler = bool (*)(PanelState&, Json&);
// A new line type needs a row here; handle_line ignores a line for which no row is found.
constexpr std::array<ext::protocol::Route<Handler>, 4> ROUTES{{
    {ext::protocol::Registered::TYPE, &handle_registered},
    {ext::protocol::ExtApi::TYPE, &handle_ext_api},
    {ext::protocol::Message::TYPE, &handle_ext_message},
    {ext::protocol::ApiResponse::TYPE, &handle_api_response},
}};

}  // namespace

double slide_value(const Json& msg) {
  double value = rt::number_member(msg, "value").value_or(0.0);
  // std::clamp would hand NaN back unchanged, so it is tested first. 1.7 becomes 1.0 and -0.2
  // becomes 0.0.
  return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
}

std::int64_t step_count(const Json& msg) {
  std::int64_t n = 0;
  if (const Json* nv = rt::member(msg, "n"); nv != nullptr) {
    // Unsigned goes first because is_number_integer is true for unsigned values too.
    // 9223372036854775808 read as signed would turn negative and end up as -20 steps; here it
    // counts as 0.
    if (nv->is_number_unsigned()) {
      auto u = nv->get<std::uint64_t>();
      n = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
    } else if (nv->is_number_integer()) {
      n = nv->get<std::int64_t>();
    }
  }
  return std::clamp<std::int64_t>(n, -20, 20);
}

// The result points into `config` and holds only until that is changed or replaced. The search
// does not go back: of two profiles with the same id only the first is searched, even if just the
// second has the page.
const Json* find_cell(const Json& config, std::string_view profile, std::string_view page, std::string_view cell) {
  auto first_with_id = [](const Json* list, std::string_view id) -> const Json* {
    if (list == nullptr || !list->is_array()) {
      return nullptr;
    }
    for (const auto& e : *list) {
      const std::string* eid = rt::text_member(e, "id");
      if (eid != nullptr && *eid == id) {
        return &e;
      }
    }
    return nullptr;
  };
  const Json* p = first_with_id(rt::member(config, "profiles"), profile);
  const Json* pg = p != nullptr ? first_with_id(rt::member(*p, "pages"), page) : nullptr;
  const Json* cells = pg != nullptr ? rt::member(*pg, "cells") : nullptr;
  if (cells == nullptr || !cells->is_object()) {
    return nullptr;
  }
  auto it = cells->find(std::string(cell));
  return it != cells->end() && it->is_object() ? &*it : nullptr;
}

Json panel_config(const Json& config) {
  // erase by key throws on anything but an object, and the configuration is null before
  // registration.
  if (!config.is_object()) {
    return config;
  }
  Json copy = config;
  copy.erase("obs");
  copy.erase("youtube");
  return copy;
}

bool has_volume_slider(const Json& config) {
  const Json* profiles = rt::member(config, "profiles");
  if (profiles == nullptr || !profiles->is_array()) {
    return false;
  }
  // Misshapen profiles and pages are skipped, so one of them does not hide a slider further on.
  for (const auto& p : *profiles) {
    const Json* pages = rt::member(p, "pages");
    if (pages == nullptr || !pages->is_array()) {
      continue;
    }
    for (const auto& pg : *pages) {
      const Json* cells = rt::member(pg, "cells");
      if (cells == nullptr || !cells->is_object()) {
        continue;
      }
      for (const auto& c : *cells) {
        const Json* slide = rt::member(c, "slide");
        if (str_field(c, "type") == "slider" && slide != nullptr && str_field(*slide, "kind") == "volume") {
          return true;
        }
      }
    }
  }
  return false;
}

std::string toggle_key(std::string_view profile, std::string_view page, std::string_view cell) {
  // prune_toggles takes this form apart again, so the two must change together.
  return fmt::format("{}/{}/{}", profile, page, cell);
}

bool handle_line(PanelState& state, std::string line) {
  // A line that does not parse, or nests deeper than PEER_DEPTH, is dropped and the program goes
  // on.
  auto parsed = rt::parse_strict(line, {.max_depth = rt::PEER_DEPTH});
  line = std::string();  // a large import line is not kept while its files are stored
  if (!parsed) {
    return true;
  }
  const Handler* handle = ext::protocol::find_handler(ROUTES, parsed->value);
  return handle == nullptr || (*handle)(state, parsed->value);
}

}  // namespace ferntile
