/*
 * Each host line is checked, parsed and routed by its type to one handler, which acts on the keys,
 * the pointer, the saved configuration or the host's API. Chords that outlast one message live in
 * `state.held`: a "hold" or "toggle" press stores them, and a button's release, a second toggle,
 * "release-all", a leaving phone or `finish` takes them out and sends their key-up. The state has
 * no lock here, so calls on one controller must not overlap, and `finish` comes last.
 */
#include "extensions/quillpad/src/controller.h"

#include <fmt/format.h>

#include "extensions/kit/host.h"
#include "rt/json_strict.h"
#include "rt/text.h"

namespace quillpad {

namespace {

using rt::Json;
namespace protocol = ext::protocol;

// The fallback is static so that the returned reference outlives the call. Callers cannot tell a
// missing member from a JSON null.
const Json& member_or_null(const Json& obj, const char* key) {
  static const Json null_value;
  const Json* m = rt::member(obj, key);
  return m != nullptr ? *m : null_value;
}

// The array under `key`, or an empty one.
const Json& items_of(const Json& obj, const char* key) {
  static const Json none = Json::array();
  const Json* m = rt::member(obj, key);
  return m != nullptr && m->is_array() ? *m : none;
}

void ext_send(Controller& c, const std::string& to, Json payload) { c.channel.ext_send(to, std::move(payload)); }

void host_api(Controller& c, const char* method, const char* path, Json body, bool remember) {
  (void)c.channel.host_api(method, path, std::move(body), remember);
}

// One report for each failed event, so 2 gives two lines; the caller carries on either way.
void report_failures(Controller& c, int failed) {
  for (int i = 0; i < failed; ++i) {
    c.io.report("キーのイベントを作れませんでした");
  }
}

void press(Controller& c, const keychord::KeyChord& chord) { report_failures(c, key_down(c.state.injector, chord)); }
void release(Controller& c, const keychord::KeyChord& chord) { report_failures(c, key_up(c.state.injector, chord)); }

// The chord of a "key" action, or nothing (reported) when it does not parse.
std::optional<keychord::KeyChord> chord_of(Controller& c, const Json& action) {
  const std::string* keys = rt::text_member(action, "keys");
  // A missing "keys" is parsed as empty text, which leaves the refusal and its wording to the
  // parser.
  auto chord = keychord::parse_chord(keys != nullptr ? *keys : std::string(), c.io.layout);
  if (!chord) {
    c.io.report(chord.error().message);
    return std::nullopt;
  }
  return *chord;
}

// Only the first half of the toggle: it asks for the current state with a remembered id, and
// `on_api_response` sends the opposite value when the answer arrives.
void toggle_cursor(Controller& c) { host_api(c, "GET", "/api/state", nullptr, true); }

void run_action(Controller& c, const Json& action) {
  const std::string* kind = rt::text_member(action, "kind");
  if (kind == nullptr) {
    return;
  }
  // Pressed and released at once, with nothing entered in `held`; each step of a dial with a "key"
  // action passes here.
  if (*kind == "key") {
    if (auto chord = chord_of(c, action)) {
      press(c, *chord);
      release(c, *chord);
    }
  } else if (*kind == "wheel") {
    const std::string* dir = rt::text_member(action, "wheel");
    if (dir == nullptr) {
      return;
    }
    if (*dir == "up") {
      scroll_step(platform::ScrollDirection::Up);
    } else if (*dir == "down") {
      scroll_step(platform::ScrollDirection::Down);
    } else if (*dir == "left") {
      scroll_step(platform::ScrollDirection::Left);
    } else if (*dir == "right") {
      scroll_step(platform::ScrollDirection::Right);
    }
  } else if (*kind == "quillmar") {
    const std::string* what = rt::text_member(action, "quillmar");
    if (what != nullptr && *what == "rotate") {
      host_api(c, "POST", "/api/vd/rotate", nullptr, false);
    } else if (what != nullptr && *what == "cursor") {
      toggle_cursor(c);
    }
  }
}

// Only "key" actions have a mode. Any other action runs once on the button's down, and its up
// finds nothing stored to release.
void press_button(Controller& c, const std::string& phone, const std::string& key, const std::string& mode,
                  const Json& action) {
  const std::string* kind = rt::text_member(action, "kind");
  if (kind == nullptr || *kind != "key") {
    run_action(c, action);
    return;
  }
  auto chord = chord_of(c, action);
  if (!chord) {
    return;
  }
  // This creates the phone's entry even for a tap. An empty entry does no harm: `release_mobile`
  // removes it without sending anything.
  auto& held = c.state.held[phone];
  if (mode == "toggle") {
    bool on = false;
    if (auto it = held.find(key); it != held.end()) {
      const keychord::KeyChord stored = it->second;  // the chord pressed, even if "keys" changed since
      held.erase(it);
      release(c, stored);
    } else {
      held.emplace(key, *chord);
      press(c, *chord);
      on = true;
    }
    // The phone learns the resulting state: the first press answers `on` true, the next one false.
    ext_send(c, phone, Json{{"kind", "toggle"}, {"key", key}, {"on", on}});
  } else if (mode == "hold") {
    if (auto it = held.find(key); it != held.end()) {
      // A second down without an up between them. With ctrl+c held and ctrl+v arriving, ctrl+c
      // goes up, ctrl+v goes down, and the later up releases ctrl+v. Without the copy taken before
      // the overwrite, the old keys could not be let go.
      const keychord::KeyChord old = it->second;
      it->second = *chord;
      release(c, old);
    } else {
      held.emplace(key, *chord);
    }
    press(c, *chord);
  } else {
    press(c, *chord);
    release(c, *chord);
  }
}

// Releases the chord stored at the press, not one read from the message. An up that has no stored
// press, such as a repeated one, sends no key event.
void release_button(Controller& c, const std::string& phone, const std::string& key) {
  auto entry = c.state.held.find(phone);
  if (entry == c.state.held.end()) {
    return;
  }
  auto it = entry->second.find(key);
  if (it == entry->second.end()) {
    return;
  }
  const keychord::KeyChord chord = it->second;
  entry->second.erase(it);
  release(c, chord);
}

void release_mobile(Controller& c, const std::string& phone) {
  auto entry = c.state.held.find(phone);
  if (entry == c.state.held.end()) {
    return;
  }
  // The chords are moved out before the entry is erased. From then on `phone` must not be read:
  // `finish` passes a reference to this entry's own key, which dies with the erase.
  const auto chords = std::move(entry->second);
  c.state.held.erase(entry);
  for (const auto& [key, chord] : chords) {
    release(c, chord);
  }
}

void on_phone_message(Controller& c, const std::string& phone, const Json& msg) {
  const std::string* kind = rt::text_member(msg, "kind");
  if (kind == nullptr) {
    return;
  }
  if (*kind == "button") {
    const std::string* key = rt::text_member(msg, "key");
    const std::string* phase = rt::text_member(msg, "phase");
    if (key == nullptr || phase == nullptr) {
      return;
    }
    // Without a mode the button is a tap, which needs no up.
    const std::string* mode_text = rt::text_member(msg, "mode");
    const std::string mode = mode_text != nullptr ? *mode_text : "tap";
    if (*phase == "down") {
      press_button(c, phone, *key, mode, member_or_null(msg, "action"));
    } else if (*phase == "up" && mode == "hold") {
      // Only "hold" waits for the up: a tap was already released on its down, and a toggle changes
      // on the next down.
      release_button(c, phone, *key);
    }
  } else if (*kind == "dial") {
    // The sign picks the action and the size the number of runs: 3 runs "cw" three times, -2 runs
    // "ccw" twice, and 0 runs nothing.
    const std::int64_t steps = shape_dial(msg);
    const Json& action = member_or_null(msg, steps > 0 ? "cw" : "ccw");
    for (std::int64_t i = 0; i < (steps > 0 ? steps : -steps); ++i) {
      run_action(c, action);
    }
  } else if (*kind == "mouse") {
    if (auto move = shape_mouse(msg)) {
      move_pointer_by(move->dx, move->dy);
    }
  } else if (*kind == "release-all") {
    // The chords go up before the phone is told to reset its toggles. The reset is sent even when
    // nothing was held.
    release_mobile(c, phone);
    ext_send(c, phone, Json{{"kind", "toggle-reset"}});
  }
}

void on_host_message(Controller& c, const Json& msg) {
  const std::string* kind = rt::text_member(msg, "kind");
  const std::string* profile = rt::text_member(msg, "profile");
  const std::string* layer = rt::text_member(msg, "layer");
  if (kind != nullptr && *kind == "view" && profile != nullptr && layer != nullptr) {
    // Built anew from the two checked texts, so other members of the host's message do not reach
    // the phones.
    ext_send(c, "mobiles", Json{{"kind", "view"}, {"profile", *profile}, {"layer", *layer}});
  }
}

// The first chord of a "key" action that names no key of the notation
// ("cmd+NoSuchKey"): saved, it would only fail at every press. An empty one
// is a button not set up yet.
std::optional<std::string> unknown_chord(const Json& config) {
  auto bad = [](const Json& action) -> std::optional<std::string> {
    const std::string* kind = rt::text_member(action, "kind");
    const std::string* keys = rt::text_member(action, "keys");
    if (kind == nullptr || *kind != "key" || keys == nullptr || rt::trim_space(*keys).empty()) {
      return std::nullopt;
    }
    // Only the notation is checked, not the mapping to key codes, so whether a configuration can
    // be saved does not depend on the keyboard layout of the moment.
    auto notation = keychord::parse_notation(*keys);
    return notation ? std::nullopt : std::optional<std::string>(notation.error().message);
  };
  for (const Json& profile : items_of(config, "profiles")) {
    for (const Json& layer : items_of(profile, "layers")) {
      for (const Json& control : items_of(layer, "controls")) {
        // A button uses "action", a dial "cw" and "ccw"; whichever are absent are checked as null.
        for (const char* which : {"action", "cw", "ccw"}) {
          if (auto why = bad(member_or_null(control, which))) {
            return why;
          }
        }
      }
    }
  }
  return std::nullopt;
}

// Checks first, then saves, then tells the phones, so a refused or failed save leaves them with
// the configuration they had. The caller updates the copy in memory, also only on success.
rt::Result<Saved> put_config(Controller& c, const Json& body) {
  const Json* profiles = rt::member(body, "profiles");
  if (profiles == nullptr || !profiles->is_array() || profiles->empty()) {
    return rt::Error("profiles がありません");
  }
  if (auto why = unknown_chord(body)) {
    return rt::Error(*why);
  }
  auto saved = save_config(c.io.data_dir, body);
  if (!saved) {
    return saved;
  }
  ext_send(c, "mobiles", Json{{"kind", "config"}, {"config", body}});
  return saved;
}

// Whether config.json could be read at the start, and where an unreadable
// one is kept, for the settings page to say so.
Json config_state(const Controller& c) {
  const auto path = config_path(c.io.data_dir);
  // Without a data folder there is no file to name, so that case reports null as well.
  if (!c.state.config_unreadable || !path) {
    return {{"unreadable", nullptr}};
  }
  return {{"unreadable",
           {{"why", *c.state.config_unreadable}, {"file", path->string()},
            {"copy", broken_copy_path(*path).string()}}}};
}

bool on_ext_api(Controller& c, Json& msg) {
  auto call = protocol::ExtApi::read(std::move(msg));
  // This answer stands unless a branch below replaces it, so a DELETE on "config" or an unknown
  // path gets 404.
  int status = 404;
  Json body = {{"error", "not found"}};
  if (call.method && call.path && *call.method == "GET" && *call.path == "config-state") {
    status = 200;
    body = config_state(c);
  } else if (call.method && call.path && call.method->size() == 3 && *call.path == "config") {
    if (*call.method == "GET") {
      status = 200;
      body = c.state.config;
    } else if (*call.method == "PUT") {
      const Json& config = call.body;
      if (auto saved = put_config(c, config); !saved) {
        status = 400;
        body = {{"error", saved.error().message}};
      } else {
        // Memory follows the file only after the save succeeded. The reason for the unreadable
        // file is dropped because the save has replaced that file, and "config-state" then reports
        // null.
        c.state.config = config;
        c.state.config_unreadable.reset();
        status = 200;
        body = {{"ok", true}};
        if (saved->kept) {
          body["kept"] = saved->kept->string();
        }
      }
    }
  }
  // The write's outcome is the handler's result, which makes this the only handler that can end
  // the program.
  return c.channel.write_api_response(call.req_id, status, std::move(body));
}

bool on_api_response(Controller& c, Json& msg) {
  auto answer = protocol::ApiResponse::read(msg);
  // Only the state request of `toggle_cursor` is remembered. The answers to "rotate" and to the
  // cursor call below stop here; otherwise each cursor answer would set off another call.
  if (!c.channel.take_pending(answer.req_id)) {
    return true;
  }
  const Json* shown = rt::member(answer.body, "showCursor");
  // True becomes false and false becomes true; a missing or non-boolean "showCursor" gives false.
  const bool show = shown != nullptr && shown->is_boolean() ? !shown->get<bool>() : false;
  host_api(c, "POST", "/api/cursor", Json{{"show", show}}, false);
  return true;
}

bool on_registered(Controller& c, Json& msg) {
  auto loaded = load_config(c.io.data_dir, protocol::Registered::read(msg).config, c.io.report);
  // The reason is kept beside the value because `config_state` reports it later, on request.
  c.state.config = std::move(loaded.value);
  c.state.config_unreadable = std::move(loaded.unreadable);
  return true;
}

bool on_event(Controller& c, Json& msg) {
  auto event = protocol::Event::read(msg);
  if (event.kind == protocol::Event::Kind::MobileLeft && event.id) {
    // A phone that has left can send no more ups, so its keys would otherwise stay down.
    release_mobile(c, *event.id);
  }
  return true;
}

bool on_message(Controller& c, Json& msg) {
  auto m = protocol::Message::read(std::move(msg));
  if (m.from_mobile()) {
    // A message without an id counts as coming from a phone with an empty id, and its chords are
    // held under that key.
    on_phone_message(c, m.mobile_id.value_or(std::string()), m.msg);
  } else if (m.from_host()) {
    on_host_message(c, m.msg);
  }
  return true;
}

// What each line from the host does; false ends the program.
using Handler = bool (*)(Controller&, Json&);
// A further route also needs a larger array size, or the table does not compile.
constexpr std::array<protocol::Route<Handler>, 5> ROUTES{{
    {protocol::Registered::TYPE, &on_registered},
    {protocol::ExtApi::TYPE, &on_ext_api},
    {protocol::Event::TYPE, &on_event},
    {protocol::Message::TYPE, &on_message},
    {protocol::ApiResponse::TYPE, &on_api_response},
}};

}  // namespace

bool handle_line(Controller& c, std::string_view line) {
  // A line that is not UTF-8 is skipped like one that is not JSON: ending
  // here would leave the host with an extension that no longer answers.
  if (!rt::valid_utf8(line)) {
    return true;
  }
  auto parsed = rt::parse_strict(line, {rt::PEER_DEPTH, false});
  if (!parsed) {
    return true;
  }
  const Handler* handle = protocol::find_handler(ROUTES, parsed->value);
  // A type without a route is skipped and the program goes on.
  return handle == nullptr || (*handle)(c, parsed->value);
}

void finish(Controller& c) {
  // Ends because each call erases the entry it was given, even one without chords.
  while (!c.state.held.empty()) {
    release_mobile(c, c.state.held.begin()->first);
  }
  // Last, because the key-ups above may still use keycodes that were bound for them.
  platform::release_key_bindings();
}

}  // namespace quillpad
