#pragma once
// The small picture of OBS that the panel shows: program scene, outputs, and
// the mute state, fader and visibility of the items its cells use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "rt/json.h"

namespace ferntile::obs {

// Where the connection stands, and why the last attempt failed: what the pages
// show the user (the error text says the same in words, with its details).
enum class State { Off, Connecting, Connected, Failed };
enum class Reason { None, WrongPassword, PasswordNeeded, Unreachable, Address, Handshake, NoAnswer, Lost };

struct Status {
  State state = State::Off;
  Reason reason = Reason::None;
  bool connected = false;
  std::optional<std::string> error;
  bool streaming = false;
  bool recording = false;
  bool paused = false;
  std::string scene;
  std::map<std::string, bool> muted;
  std::map<std::string, bool> visible;  // "scene/source"
  std::map<std::string, double> volumes;
  bool operator==(const Status&) const = default;
};

// Scene item ids of one connection by (scene, source).
using SceneItems = std::map<std::pair<std::string, std::string>, std::int64_t>;

// The key of a (scene, source) pair in `Status::visible`.
std::string visible_key(const std::string& scene, const std::string& source);

// {"kind": "obs", ...}: the push, the reply to a phone's hello and the body of
// "obs/status". "state" is "off", "connecting", "connected" or "failed";
// "reason" names a failure ("password", "password-needed", "unreachable",
// "address", "handshake", "no-answer", "lost"), null otherwise.
rt::Json status_json(const Status& s);

// Applies one event (the `d` of an op 5 message); other event types change
// nothing.
void apply_event(Status& s, const SceneItems& items, const rt::Json& d);

}  // namespace ferntile::obs
