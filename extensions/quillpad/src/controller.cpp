#include "extensions/quillpad/src/controller.h"

#include <fmt/format.h>

#include "rt/json_strict.h"
#include "rt/text.h"

namespace quillpad {

namespace {

using rt::Json;

constexpr std::size_t MAX_DEPTH = 128;

const Json& member_or_null(const Json& obj, const char* key) {
  static const Json null_value;
  const Json* m = rt::member(obj, key);
  return m != nullptr ? *m : null_value;
}

bool write_line(Controller& c, const Json& line) { return c.io.write(rt::dump(line)); }

void ext_send(Controller& c, const std::string& to, Json payload) {
  (void)write_line(c, Json{{"type", "ext-send"}, {"to", to}, {"payload", std::move(payload)}});
}

void host_api(Controller& c, const char* method, const char* path, Json body, bool remember) {
  const std::uint64_t id = ++c.state.last_api_id;
  if (remember) {
    c.state.pending.insert(id);
  }
  (void)write_line(c, Json{{"type", "api"}, {"reqId", id}, {"method", method}, {"path", path}, {"body", std::move(body)}});
}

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
  auto chord = keychord::parse_chord(keys != nullptr ? *keys : std::string(), c.io.layout);
  if (!chord) {
    c.io.report(chord.error().message);
    return std::nullopt;
  }
  return *chord;
}

void toggle_cursor(Controller& c) { host_api(c, "GET", "/api/state", nullptr, true); }

void run_action(Controller& c, const Json& action) {
  const std::string* kind = rt::text_member(action, "kind");
  if (kind == nullptr) {
    return;
  }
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
    ext_send(c, phone, Json{{"kind", "toggle"}, {"key", key}, {"on", on}});
  } else if (mode == "hold") {
    if (auto it = held.find(key); it != held.end()) {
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
    const std::string* mode_text = rt::text_member(msg, "mode");
    const std::string mode = mode_text != nullptr ? *mode_text : "tap";
    if (*phase == "down") {
      press_button(c, phone, *key, mode, member_or_null(msg, "action"));
    } else if (*phase == "up" && mode == "hold") {
      release_button(c, phone, *key);
    }
  } else if (*kind == "dial") {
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
    release_mobile(c, phone);
    ext_send(c, phone, Json{{"kind", "toggle-reset"}});
  }
}

void on_host_message(Controller& c, const Json& msg) {
  const std::string* kind = rt::text_member(msg, "kind");
  const std::string* profile = rt::text_member(msg, "profile");
  const std::string* layer = rt::text_member(msg, "layer");
  if (kind != nullptr && *kind == "view" && profile != nullptr && layer != nullptr) {
    ext_send(c, "mobiles", Json{{"kind", "view"}, {"profile", *profile}, {"layer", *layer}});
  }
}

// Nothing on success, else the message.
std::optional<std::string> put_config(Controller& c, const Json& body) {
  const Json* profiles = rt::member(body, "profiles");
  if (profiles == nullptr || !profiles->is_array() || profiles->empty()) {
    return std::string("profiles がありません");
  }
  if (auto failed = save_config(c.io.data_dir, body)) {
    return failed;
  }
  ext_send(c, "mobiles", Json{{"kind", "config"}, {"config", body}});
  return std::nullopt;
}

bool on_ext_api(Controller& c, const Json& msg) {
  const std::string* method = rt::text_member(msg, "method");
  const std::string* path = rt::text_member(msg, "path");
  int status = 404;
  Json body = {{"error", "not found"}};
  if (method != nullptr && path != nullptr && method->size() == 3 && *path == "config") {
    if (*method == "GET") {
      status = 200;
      body = c.state.config;
    } else if (*method == "PUT") {
      const Json& config = member_or_null(msg, "body");
      if (auto failed = put_config(c, config)) {
        status = 400;
        body = {{"error", *failed}};
      } else {
        c.state.config = config;
        status = 200;
        body = {{"ok", true}};
      }
    }
  }
  return write_line(c, Json{{"type", "ext-api-response"},
                            {"reqId", member_or_null(msg, "reqId")},
                            {"status", status},
                            {"body", std::move(body)}});
}

void on_api_response(Controller& c, const Json& msg) {
  const Json& id = member_or_null(msg, "reqId");
  if (!id.is_number_integer() || (!id.is_number_unsigned() && id.get<std::int64_t>() < 0)) {
    return;
  }
  if (c.state.pending.erase(id.get<std::uint64_t>()) == 0) {
    return;
  }
  const Json* shown = rt::member(member_or_null(msg, "body"), "showCursor");
  const bool show = shown != nullptr && shown->is_boolean() ? !shown->get<bool>() : false;
  host_api(c, "POST", "/api/cursor", Json{{"show", show}}, false);
}

}  // namespace

bool handle_line(Controller& c, std::string_view line) {
  // A line that is not UTF-8 is skipped like one that is not JSON: ending
  // here would leave the host with an extension that no longer answers.
  if (!rt::valid_utf8(line)) {
    return true;
  }
  auto parsed = rt::parse_strict(line, {MAX_DEPTH, false});
  if (!parsed) {
    return true;
  }
  const Json& msg = parsed->value;
  const std::string* type = rt::text_member(msg, "type");
  if (type == nullptr) {
    return true;
  }
  if (*type == "ext-registered") {
    c.state.config = load_config(c.io.data_dir, member_or_null(msg, "config"), c.io.report);
  } else if (*type == "ext-api") {
    return on_ext_api(c, msg);
  } else if (*type == "ext-event") {
    const std::string* event = rt::text_member(msg, "event");
    const std::string* id = rt::text_member(msg, "id");
    if (event != nullptr && *event == "mobile-left" && id != nullptr) {
      release_mobile(c, *id);
    }
  } else if (*type == "ext-message") {
    const std::string* from = rt::text_member(msg, "from");
    const Json& inner = member_or_null(msg, "msg");
    if (from != nullptr && *from == "mobile") {
      const std::string* phone = rt::text_member(msg, "mobileId");
      on_phone_message(c, phone != nullptr ? *phone : std::string(), inner);
    } else if (from != nullptr && *from == "host") {
      on_host_message(c, inner);
    }
  } else if (*type == "api-response") {
    on_api_response(c, msg);
  }
  return true;
}

void finish(Controller& c) {
  while (!c.state.held.empty()) {
    release_mobile(c, c.state.held.begin()->first);
  }
  platform::release_key_bindings();
}

keychord::LayoutLookup platform_layout() {
  return [](char32_t ch) -> std::optional<keychord::MappedKey> {
    auto hit = platform::layout_key_for_char(ch);
    if (!hit) {
      return std::nullopt;
    }
    const std::uint8_t mods =
        (hit->shift ? keychord::SHIFT : std::uint8_t(0)) | (hit->level3 ? keychord::LEVEL3 : std::uint8_t(0));
    return keychord::MappedKey{hit->code, mods};
  };
}

}  // namespace quillpad
