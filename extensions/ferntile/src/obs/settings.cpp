/*
 * Turns the panel configuration into values that can be compared with ==, so that a caller can
 * tell whether a new configuration changes anything. settings_from checks the on switch first and
 * then takes host and port from server_of, which ignores that switch. watched_from walks profiles,
 * pages and cells on its own, also without looking at the switch, and collects names through
 * watch_action and add_once. Members of the wrong type are passed over or leave the default; they
 * do not fail the whole read.
 */
#include "obs/settings.h"

#include <algorithm>

#include "obs/fields.h"

namespace ferntile::obs {

namespace {

template <class T>
void add_once(std::vector<T>& list, T v) {
  // A linear search in a vector rather than a set, because the order of first appearance has to
  // survive.
  if (std::find(list.begin(), list.end(), v) == list.end()) {
    list.push_back(std::move(v));
  }
}

void watch_action(Watched& w, const rt::Json& action) {
  const std::string* kind = rt::text_member(action, "kind");
  if (kind == nullptr || *kind != "obs") {
    return;
  }
  // Trimmed before it is compared, so "Mic" and " Mic " become one entry.
  std::string name = trimmed(action, "name");
  if (name.empty()) {
    return;
  }
  const std::string* op = rt::text_member(action, "obs");
  if (op == nullptr) {
    return;
  }
  if (*op == "mute") {
    add_once(w.mute, std::move(name));
  } else if (*op == "source") {
    // Without a scene the toggle follows the program scene of its moment;
    // nothing fixed to watch.
    std::string scene = trimmed(action, "scene");
    if (!scene.empty()) {
      add_once(w.visible, std::pair{std::move(scene), std::move(name)});
    }
  }
}

}  // namespace

Server server_of(const rt::Json& config) {
  Server s;
  const rt::Json* obs = rt::member(config, "obs");
  if (obs == nullptr) {
    return s;
  }
  if (std::string host = trimmed(*obs, "host"); !host.empty()) {
    s.host = std::move(host);
  }
  // Only an integer written as one: 8080.0 is a float to the JSON reader.
  const rt::Json* port = rt::member(*obs, "port");
  if (port != nullptr && (port->is_number_integer())) {
    // The JSON reader stores non-negative integers as unsigned, and one above INT64_MAX would wrap
    // if read as signed, so each kind is checked in its own type. Port 70000 or -1 fails the range
    // and leaves 4455 in place.
    bool in_range = port->is_number_unsigned() ? port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535
                                               : port->get<std::int64_t>() >= 1 && port->get<std::int64_t>() <= 65535;
    if (in_range) {
      s.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
    }
  }
  return s;
}

std::optional<Settings> settings_from(const rt::Json& config) {
  const rt::Json* obs = rt::member(config, "obs");
  if (obs == nullptr) {
    return std::nullopt;
  }
  const rt::Json* enabled = rt::member(*obs, "enabled");
  // Only a literal true switches OBS on; 1 or "true" does not.
  if (enabled == nullptr || !enabled->is_boolean() || !enabled->get<bool>()) {
    return std::nullopt;
  }
  Server server = server_of(config);
  Settings s;
  s.host = std::move(server.host);
  s.port = server.port;
  // Taken as written, unlike the host: white space can be part of a password. Without a text
  // member it stays empty, which answer_hello reports as NoPasswordSet if the server asks for one.
  if (const std::string* pw = rt::text_member(*obs, "password")) {
    s.password = *pw;
  }
  return s;
}

Watched watched_from(const rt::Json& config) {
  Watched w;
  const rt::Json* profiles = rt::member(config, "profiles");
  if (profiles == nullptr || !profiles->is_array()) {
    return w;
  }
  for (const auto& profile : *profiles) {
    const rt::Json* pages = rt::member(profile, "pages");
    if (pages == nullptr || !pages->is_array()) {
      continue;
    }
    for (const auto& page : *pages) {
      const rt::Json* cells = rt::member(page, "cells");
      if (cells == nullptr || !cells->is_object()) {
        continue;
      }
      // nlohmann's objects are ordered maps: key order.
      for (const auto& [key, cell] : cells->items()) {
        const std::string* type = rt::text_member(cell, "type");
        // A slider contributes only its `slide` member; the continue below skips any `action` or
        // `hold` it also carries.
        if (type != nullptr && *type == "slider") {
          const rt::Json* slide = rt::member(cell, "slide");
          const std::string* kind = slide != nullptr ? rt::text_member(*slide, "kind") : nullptr;
          if (kind != nullptr && *kind == "obs") {
            std::string name = trimmed(*slide, "name");
            if (!name.empty()) {
              add_once(w.volume, std::move(name));
            }
          }
          continue;
        }
        // Both members have the same form, and one cell can add a name for each.
        for (const char* which : {"action", "hold"}) {
          if (const rt::Json* a = rt::member(cell, which)) {
            watch_action(w, *a);
          }
        }
      }
    }
  }
  return w;
}

}  // namespace ferntile::obs
