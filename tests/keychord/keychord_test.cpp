// The chord notation and its mapping to key codes, against a US layout and
// against layouts that place characters elsewhere or lack them.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "extensions/keychord/keychord.h"
#include "platform/fake/fake_keys.h"
#include "platform/keycodes.h"

using keychord::COMMAND;
using keychord::CONTROL;
using keychord::KeyChord;
using keychord::KeyName;
using keychord::LEVEL3;
using keychord::MappedKey;
using keychord::Notation;
using keychord::NumpadKey;
using keychord::OPTION;
using keychord::SHIFT;
using Kind = KeyName::Kind;

namespace {

// The lambda keeps its own copy of the map, so the lookup stays valid after the argument is gone.
// A character missing from the map gives nullopt, which is how a test says that the layout cannot
// type it.
keychord::LayoutLookup from_map(std::map<char32_t, MappedKey> m) {
  return [m](char32_t c) -> std::optional<MappedKey> {
    auto it = m.find(c);
    return it == m.end() ? std::nullopt : std::optional<MappedKey>(it->second);
  };
}

// Turns the fake platform's US table into a lookup. Its entries carry either Shift or no modifier,
// so LEVEL3 results can only come from hand-written maps such as the `de` one below.
keychord::LayoutLookup us() {
  std::map<char32_t, MappedKey> m;
  for (const auto& [c, k] : platform::fake::us_layout()) {
    m[c] = MappedKey{k.code, k.shift ? SHIFT : std::uint8_t(0)};
  }
  return from_map(m);
}

KeyName letter(char c) { return KeyName{Kind::Letter, char32_t(c)}; }
KeyName character(char32_t c) { return KeyName{Kind::Char, c}; }

// One row of the parse table. When `error` is set, the other two expectations are not looked at;
// when it is empty, a `key` without a value means that the text names modifiers only.
struct NotationCase {
  std::string text;
  std::uint8_t modifiers;
  std::optional<KeyName> key;
  std::string error;  // non-empty: the parse fails with it
};

}  // namespace

TEST(Notation, ReadsModifiersAndKeyNames) {
  // The rows fix these rules. A plus is both separator and key: "cmd++" is Command and '+', while
  // "cmd+" leaves an empty key name. Modifier names ignore case and repeats, and several names
  // share a bit: ctrl, control and cmd all give COMMAND, win and meta give CONTROL. Key names do
  // mind case, so "f5" is unknown. Numbers may have a leading zero but stay in range: "F05" is 5,
  // while "F0", "F25" and "Numpad10" fail. Outer blanks are trimmed, including U+3000 and U+00A0.
  const std::vector<NotationCase> cases = {
      {"+", 0, character(U'+'), ""},
      {" + ", 0, character(U'+'), ""},
      {"cmd++", COMMAND, character(U'+'), ""},
      {"cmd+shift++", COMMAND | SHIFT, character(U'+'), ""},
      {"++", 0, {}, "キーの書き方が読めません: ++"},
      {"cmd+++", 0, {}, "キーの書き方が読めません: cmd+++"},
      {"cmd+", 0, {}, "知らないキーです: "},
      {"a+b", 0, {}, "キーの書き方が読めません: a+b"},
      {" a + cmd ", 0, {}, "キーの書き方が読めません: a + cmd"},
      {" Cmd + Shift + A ", COMMAND | SHIFT, letter('A'), ""},
      {"CTRL+c", COMMAND, letter('C'), ""},
      {"control+COMMAND+x", COMMAND, letter('X'), ""},
      {"Win+Meta+alt+OPTION+q", CONTROL | OPTION, letter('Q'), ""},
      {"shift", SHIFT, {}, ""},
      {"cmd+shift", COMMAND | SHIFT, {}, ""},
      {"shift+shift+z", SHIFT, letter('Z'), ""},
      {"a", 0, letter('A'), ""},
      {"7", 0, KeyName{Kind::Digit, U'7'}, ""},
      {"F", 0, letter('F'), ""},
      {"F05", 0, KeyName{Kind::Function, 0, 5}, ""},
      {"F24", 0, KeyName{Kind::Function, 0, 24}, ""},
      {"Numpad07", 0, KeyName{Kind::Numpad, 0, 7, NumpadKey::Digit}, ""},
      {"NumpadDecimal", 0, KeyName{Kind::Numpad, 0, 0, NumpadKey::Decimal}, ""},
      {"Esc", 0, KeyName{Kind::Escape}, ""},
      {"PrintScreen", 0, KeyName{Kind::PrintScreen}, ""},
      {"\u3000cmd+é\u00a0", COMMAND, character(U'é'), ""},
      {"alt+\U0001F600", OPTION, character(U'\U0001F600'), ""},
      {"f5", 0, {}, "知らないキーです: f5"},
      {"esc", 0, {}, "知らないキーです: esc"},
      {"pageup", 0, {}, "知らないキーです: pageup"},
      {"PAGEUP", 0, {}, "知らないキーです: PAGEUP"},
      {"Numpad10", 0, {}, "知らないキーです: Numpad10"},
      {"F25", 0, {}, "知らないキーです: F25"},
      {"F0", 0, {}, "知らないキーです: F0"},
      {"cmd+ab", 0, {}, "知らないキーです: ab"},
      {"", 0, {}, "キーが空です"},
      {" \t\u3000 ", 0, {}, "キーが空です"},
  };
  for (const auto& c : cases) {
    auto r = keychord::parse_notation(c.text);
    // A failing row compares the whole message, so the part of the text it quotes is checked too:
    // " a + cmd " is quoted without its outer blanks. There is no value to compare afterwards,
    // hence the continue.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    // The parentheses around the Notation keep the macro from taking the comma inside the braces
    // as one between its own arguments.
    EXPECT_EQ(*r, (Notation{c.modifiers, c.key})) << c.text;
  }
}

TEST(Chord, MapsThroughTheLayoutThenTheTables) {
  // Here z and y have swapped places compared with the US rows, '+' has a key of its own without
  // Shift, and '@' needs LEVEL3. It has no q, so "alt+q" gets its code from the built-in table:
  // the same 0x0C as '@', but with OPTION.
  const auto de = from_map({{U'z', {0x10, 0}}, {U'y', {0x06, 0}}, {U'ß', {0x1B, 0}}, {U'@', {0x0C, LEVEL3}},
                            {U'+', {0x1E, 0}}, {U'4', {0x15, 0}}});
  // Knows no character at all, so whatever still maps through it comes from the built-in tables.
  const auto none = from_map({});
  struct Case {
    std::string text;
    // Only a pointer, so each layout has to be a named local that outlives the rows.
    const keychord::LayoutLookup* layout;
    KeyChord chord;
  };
  const auto us_layout = us();
  // Modifiers the layout asks for are added to the written ones: the US '+' is 0x18 with SHIFT, so
  // "cmd++" becomes COMMAND | SHIFT, whereas on `de` it is 0x1E with COMMAND alone. The leading
  // bool tells whether there is a key. The code cannot tell that, because "A" is 0x00 and
  // "cmd+shift" also carries 0.
  const std::vector<Case> cases = {
      {"cmd++", &us_layout, {true, 0x18, COMMAND | SHIFT}},  // plus is Shift + the equals key
      {"!", &us_layout, {true, 0x12, SHIFT}},
      {"!", &none, {true, 0x12, SHIFT}},  // the US table, when the layout cannot type it
      {"A", &us_layout, {true, 0x00, 0}},
      {"a", &us_layout, {true, 0x00, 0}},
      {"cmd+shift+4", &us_layout, {true, 0x15, COMMAND | SHIFT}},
      {"z", &us_layout, {true, 0x06, 0}},
      {"z", &de, {true, 0x10, 0}},
      {"y", &de, {true, 0x06, 0}},
      {"z", &none, {true, 0x06, 0}},
      {"ß", &de, {true, 0x1B, 0}},
      {"@", &de, {true, 0x0C, LEVEL3}},
      {"alt+q", &de, {true, 0x0C, OPTION}},  // a written alt stays Alt
      {"cmd++", &de, {true, 0x1E, COMMAND}},
      {"Insert", &us_layout, {true, 0x72, 0}},
      {"Backspace", &us_layout, {true, 0x33, 0}},
      {"Delete", &us_layout, {true, 0x75, 0}},
      {"Space", &us_layout, {true, 0x31, 0}},
      {"Enter", &us_layout, {true, 0x24, 0}},
      {"F1", &us_layout, {true, 0x7A, 0}},
      {"F13", &us_layout, {true, 0x69, 0}},
      {"F20", &us_layout, {true, 0x5A, 0}},
      {"F21", &us_layout, {true, platform::keycode::F21, 0}},
      {"F24", &us_layout, {true, platform::keycode::F21 + 3, 0}},
      {"PrintScreen", &us_layout, {true, platform::keycode::PRINT_SCREEN, 0}},
      {"Numpad7", &us_layout, {true, 0x59, 0}},
      {"Numpad0", &us_layout, {true, 0x52, 0}},
      {"NumpadEnter", &us_layout, {true, 0x4C, 0}},
      {"NumpadDivide", &us_layout, {true, 0x4B, 0}},
      {"PageDown", &us_layout, {true, 0x79, 0}},
      {"Up", &us_layout, {true, 0x7E, 0}},
      {"cmd+shift", &us_layout, {false, 0, COMMAND | SHIFT}},
  };
  for (const auto& c : cases) {
    auto r = keychord::parse_chord(c.text, *c.layout);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.chord) << c.text;
  }
}

TEST(Chord, CharactersNoTableGivesAreUnsendable) {
  const auto us_layout = us();
  // These texts parse well as notation; they fail only at the mapping, since neither the layout
  // nor the US table has the character.
  for (const std::string text : {"\U0001F600", " ß ", "cmd+é"}) {
    auto r = keychord::parse_chord(text, us_layout);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message, "この OS では送れないキーです: " + text);  // as passed, untrimmed
  }
  // An error of the notation itself comes through unchanged, rather than as the unsendable
  // message.
  auto r = keychord::parse_chord("shift+", us_layout);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "知らないキーです: ");
}

TEST(Chord, LetterLookupAsksForTheLowerCaseCharacter) {
  std::vector<char32_t> asked;
  // Records each question and answers none, so "cmd+Q" succeeds through the built-in table after
  // the layout was asked.
  keychord::LayoutLookup spy = [&](char32_t c) -> std::optional<MappedKey> {
    asked.push_back(c);
    return std::nullopt;
  };
  ASSERT_TRUE(keychord::parse_chord("cmd+Q", spy).ok());
  ASSERT_TRUE(keychord::parse_chord("F5", spy).ok());  // tables only: no lookup
  // Comparing the whole list also proves that q was asked for once and that F5 added nothing. An
  // upper-case question could bring back a Shift the user never wrote, in a layout that lists
  // capitals with it.
  EXPECT_EQ(asked, std::vector<char32_t>{U'q'});
}
