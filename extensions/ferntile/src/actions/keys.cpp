// Key chords, text and media keys, each pressed and released within one call
// (the panel keeps nothing held). Between two events a macro being stopped
// ends the chord early, releasing what it pressed.

#include <array>
#include <vector>

#include <fmt/format.h>

#include "actions/actions.h"
#include "actions/local.h"
#include "base/text.h"
#include "extensions/keychord/keychord.h"
#include "platform/input.h"
#include "platform/keycodes.h"
#include "platform/typing.h"
#include "rt/text.h"

namespace ferntile::actions {

// With modifiers A and B and key K the events are A down, B down, K down, K up, B up, A up. A stop
// seen before B leaves just A down, A up.
rt::Result<void> post_chord(std::uint8_t modifiers, std::optional<std::uint16_t> key) {
  bool failed = false;
  auto post = [&](std::uint16_t code, bool down) {
    if (!platform::post_key(code, down)) {
      failed = true;  // the others still go
    }
  };
  // Holds what was really pressed, in order, so an early stop releases those keys and no others.
  std::vector<std::uint16_t> held;
  bool stopped = false;
  for (const keychord::ModifierKey& m : keychord::MODIFIER_KEYS) {
    if ((modifiers & m.bit) == 0) {
      continue;
    }
    if (stopping()) {
      stopped = true;
      break;
    }
    post(m.code, true);
    // Noted even when the press failed to post: a release is then still tried.
    held.push_back(m.code);
  }
  // No stop is looked for between down and up, so the key cannot be left held.
  if (key && !stopped && !stopping()) {
    post(*key, true);
    post(*key, false);
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    post(*it, false);
  }
  // A failed event is reported only after the releases have gone out; a stop by itself is not an
  // error.
  if (failed) {
    return rt::Error("キー入力を送れませんでした");
  }
  return {};
}

rt::Result<void> press_keys(std::string_view chord) {
  if (rt::trim(chord).empty()) {
    return rt::Error("キーが設定されていません");
  }
  auto notation = keychord::parse_notation(chord);
  if (!notation) {
    return rt::Error(notation.error().message);
  }
  // A chord of modifiers alone is allowed: they go down and up with no key between them.
  if (!notation->key) {
    return post_chord(notation->modifiers, std::nullopt);
  }
  auto mapped = keychord::key_code_for(*notation->key, keychord::platform_layout());
  if (!mapped) {
    return rt::Error(fmt::format("この PC では送れないキーです: {}", chord));
  }
  // The layout may need modifiers of its own to reach the key. They are joined by OR, so one that
  // the chord names as well is pressed once.
  return post_chord(notation->modifiers | mapped->modifiers, mapped->code);
}

rt::Result<void> type_text(std::string_view text) {
  const std::u32string chars = rt::decode_utf8(text);
  // Text that is empty or nothing but carriage returns is refused; "\r\n" passes because of its
  // newline.
  if (chars.find_first_not_of(U'\r') == std::u32string::npos) {
    return rt::Error("入力する文字が空です");
  }
  // The stop check goes along as a callback, so that a long text can also be cut short by a
  // stopped macro.
  if (!platform::post_text(chars, stopping)) {
    return rt::Error("文字を送れませんでした");
  }
  return {};
}

rt::Result<void> media_key(std::string_view name) {
  struct Entry {
    std::string_view name;
    platform::MediaKey key;
  };
  static constexpr Entry TABLE[] = {
      {"playpause", platform::MediaKey::PlayPause}, {"next", platform::MediaKey::Next},
      {"prev", platform::MediaKey::Previous},       {"mute", platform::MediaKey::Mute},
      {"volup", platform::MediaKey::VolumeUp},      {"voldown", platform::MediaKey::VolumeDown},
  };
  for (const Entry& e : TABLE) {
    if (e.name == name) {
      if (!platform::post_media_key(e.key)) {
        return rt::Error("メディアキーを送れませんでした");
      }
      return {};
    }
  }
  // A known name without a table entry, so it gets its own text instead of the one for unknown
  // names.
  if (name == "stop") {
    return rt::Error("「停止」はこの PC では使えません");
  }
  return rt::Error(fmt::format("知らない操作です: {}", name));
}

}  // namespace ferntile::actions
