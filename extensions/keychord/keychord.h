#pragma once
// The key-chord notation of both extensions ("cmd+shift+4", "ctrl+c", "F5"):
// a text becomes modifiers and a key name, and a key name becomes a key code
// (platform/keycodes.h), first through the current keyboard layout, then
// through fixed tables, with a US table for punctuation.
//
//   auto chord = keychord::parse_chord(text, lookup);   // quillpad
//   auto notation = keychord::parse_notation(text);     // ferntile: map later
//   auto key = keychord::key_code_for(*notation->key, lookup);

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/keycodes.h"
#include "rt/error.h"

namespace keychord {

// Modifier bits of a chord.
inline constexpr std::uint8_t COMMAND = 1;
inline constexpr std::uint8_t SHIFT = 2;
inline constexpr std::uint8_t OPTION = 4;
inline constexpr std::uint8_t CONTROL = 8;
// Level 3 of a layout (AltGr): never written, only added for characters a
// layout gives at levels 3 and 4. "alt" stays OPTION.
inline constexpr std::uint8_t LEVEL3 = 16;

enum class NumpadKey : std::uint8_t { Digit, Add, Subtract, Multiply, Divide, Decimal, Enter };

struct KeyName {
  enum class Kind : std::uint8_t {
    Letter, Digit, Function, Numpad, Space, Enter, Escape, Backspace, Tab, Delete, Insert,
    Home, End, PageUp, PageDown, Up, Down, Left, Right, PrintScreen, Char,
  };
  Kind kind = Kind::Char;
  char32_t ch = 0;          // Letter (upper case), Digit ('0'-'9'), Char
  std::uint8_t number = 0;  // Function 1-24, the digit of NumpadKey::Digit
  NumpadKey numpad = NumpadKey::Digit;
  bool operator==(const KeyName&) const = default;
};

// A text read as the notation: the written modifiers and the key, if any.
struct Notation {
  std::uint8_t modifiers = 0;
  std::optional<KeyName> key;
  bool operator==(const Notation&) const = default;
};

// A key code and the modifiers its character needs.
struct MappedKey {
  std::uint16_t code = 0;
  std::uint8_t modifiers = 0;
  bool operator==(const MappedKey&) const = default;
};

// Where the current layout has a character, or nothing.
using LayoutLookup = std::function<std::optional<MappedKey>(char32_t)>;

// A parsed and mapped chord.
struct KeyChord {
  bool has_key = false;  // false: modifiers only
  std::uint16_t code = 0;
  std::uint8_t modifiers = 0;
  bool operator==(const KeyChord&) const = default;
};

// The notation alone. Errors: "キーが空です", "キーの書き方が読めません: {}",
// "知らないキーです: {}".
rt::Result<Notation> parse_notation(std::string_view text);

// The key's code and the modifiers its character needs; nothing when no
// table and not the layout gives it.
std::optional<MappedKey> key_code_for(const KeyName& key, const LayoutLookup& layout);

// The modifier keys, in pressing order (released in the reverse). Level 3 (a
// layout's AltGr) only ever comes from a character that needs it.
struct ModifierKey {
  std::uint8_t bit;
  std::uint16_t code;
};
inline constexpr std::array<ModifierKey, 5> MODIFIER_KEYS = {{
    {COMMAND, platform::keycode::COMMAND},
    {SHIFT, platform::keycode::SHIFT},
    {OPTION, platform::keycode::OPTION},
    {CONTROL, platform::keycode::CONTROL},
    {LEVEL3, platform::keycode::LEVEL3_SHIFT},
}};

// The keyboard layout of this moment through the platform layer, on any thread.
LayoutLookup platform_layout();

// Notation and mapping: the chord, or one of the notation's errors or
// "この OS では送れないキーです: {}" with `text` as given.
rt::Result<KeyChord> parse_chord(std::string_view text, const LayoutLookup& layout);

}  // namespace keychord
