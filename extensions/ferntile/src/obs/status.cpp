/*
 * Keeps a Status up to date from OBS events and renders it as the JSON that the pages receive.
 * apply_event picks the change by event type and edits the Status in place, handing recording
 * events to apply_record_state; it sends nothing itself. Volume and mute events touch only inputs
 * that already have an entry in their maps, so those maps must be filled before events can take
 * effect. Visibility instead depends on the scene item ids passed in, which translate an event's
 * numeric id back to a source name.
 */
#include "obs/status.h"

#include "obs/fader.h"
#include "obs/fields.h"

namespace ferntile::obs {

std::string visible_key(const std::string& scene, const std::string& source) { return scene + "/" + source; }

namespace {

const char* state_name(State s) {
  switch (s) {
    case State::Off: return "off";
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Failed: return "failed";
  }
  return "off";
}

// Returns JSON rather than text so that None can become null.
rt::Json reason_name(Reason r) {
  switch (r) {
    case Reason::None: return nullptr;
    case Reason::WrongPassword: return "password";
    case Reason::PasswordNeeded: return "password-needed";
    case Reason::Unreachable: return "unreachable";
    case Reason::Address: return "address";
    case Reason::Handshake: return "handshake";
    case Reason::NoAnswer: return "no-answer";
    case Reason::Lost: return "lost";
  }
  return nullptr;
}

}  // namespace

rt::Json status_json(const Status& s) {
  // Created as an object explicitly: a default JSON value is null, and an empty map must still
  // come out as {}.
  rt::Json muted = rt::Json::object();
  for (const auto& [k, v] : s.muted) {
    muted[k] = v;
  }
  rt::Json visible = rt::Json::object();
  for (const auto& [k, v] : s.visible) {
    visible[k] = v;
  }
  rt::Json volumes = rt::Json::object();
  for (const auto& [k, v] : s.volumes) {
    volumes[k] = v;
  }
  return {
      {"kind", "obs"},
      {"state", state_name(s.state)},
      {"reason", reason_name(s.reason)},
      {"connected", s.connected},
      {"error", s.error ? rt::Json(*s.error) : rt::Json(nullptr)},
      {"streaming", s.streaming},
      {"recording", s.recording},
      {"paused", s.paused},
      {"scene", s.scene},
      {"muted", std::move(muted)},
      {"visible", std::move(visible)},
      {"volumes", std::move(volumes)},
  };
}

namespace {

// The recording's state from `outputState`: OBS 29 calls a paused recording
// not active ("outputActive": false with "OBS_WEBSOCKET_OUTPUT_PAUSED"), yet
// it goes on and can be resumed. Only a state it does not name falls back on
// `outputActive`.
void apply_record_state(Status& s, const rt::Json& data) {
  const std::string state = str_field(data, "outputState");
  if (state == "OBS_WEBSOCKET_OUTPUT_STARTED" || state == "OBS_WEBSOCKET_OUTPUT_RESUMED") {
    s.recording = true;
    s.paused = false;
  } else if (state == "OBS_WEBSOCKET_OUTPUT_PAUSED") {
    s.recording = true;
    s.paused = true;
  } else if (state == "OBS_WEBSOCKET_OUTPUT_STOPPING" || state == "OBS_WEBSOCKET_OUTPUT_STOPPED") {
    // STOPPING already counts as not recording, without waiting for STOPPED.
    s.recording = false;
    // Cleared along with `recording`, so that a stopped recording is not shown as paused.
    s.paused = false;
  } else if (state != "OBS_WEBSOCKET_OUTPUT_STARTING") {
    s.recording = flag(data, "outputActive");
    // Paused can be kept here but not newly set: if it was true and the output is now inactive, it
    // drops to false.
    s.paused = s.paused && s.recording;
  }
}

}  // namespace

void apply_event(Status& s, const SceneItems& items, const rt::Json& d) {
  const std::string* type = rt::text_member(d, "eventType");
  if (type == nullptr) {
    return;
  }
  const rt::Json& data = member_or_null(d, "eventData");
  if (*type == "StreamStateChanged") {
    s.streaming = flag(data, "outputActive");
  } else if (*type == "RecordStateChanged") {
    apply_record_state(s, data);
  } else if (*type == "InputVolumeChanged") {
    auto it = s.volumes.find(str_field(data, "inputName"));
    // find rather than [], which would add an entry for each input that no cell uses.
    if (it != s.volumes.end()) {
      // A missing level arrives as null, which fader_level turns into 0.
      it->second = fader_level(member_or_null(data, "inputVolumeDb"));
    }
  } else if (*type == "InputMuteStateChanged") {
    auto it = s.muted.find(str_field(data, "inputName"));
    if (it != s.muted.end()) {
      it->second = flag(data, "inputMuted");
    }
  } else if (*type == "CurrentProgramSceneChanged") {
    s.scene = str_field(data, "sceneName");
  } else if (*type == "SceneItemEnableStateChanged") {
    const rt::Json& id = member_or_null(data, "sceneItemId");
    // An event without an integer id cannot be matched to an item.
    if (!id.is_number_integer()) {
      return;
    }
    const std::string scene = str_field(data, "sceneName");
    for (const auto& [pair, item_id] : items) {
      // Compared in the id's own signedness. The `item_id >= 0` test matters because a stored -1
      // would cast to 2^64 - 1 and could equal a huge unsigned id.
      bool same_id = id.is_number_unsigned() ? id.get<std::uint64_t>() == static_cast<std::uint64_t>(item_id) && item_id >= 0
                                             : id.get<std::int64_t>() == item_id;
      // The scene has to match as well, since OBS numbers items per scene and the same id can
      // occur in two of them.
      if (pair.first == scene && same_id) {
        // Unlike the volume and mute branches, this creates the entry if it is not there yet;
        // `items` already limits which pairs can appear.
        s.visible[visible_key(pair.first, pair.second)] = flag(data, "sceneItemEnabled");
      }
    }
  }
}

}  // namespace ferntile::obs
