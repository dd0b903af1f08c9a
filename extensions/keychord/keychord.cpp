/*
 * Turns key text such as "Ctrl+Shift+A" into a key code and modifier bits, in two steps.
 * parse_notation splits the text into modifiers and at most one named key without knowing the
 * keyboard. key_code_for then finds the code, asking the layout lookup first for letters, digits
 * and other characters and falling back on the fixed tables here. parse_chord joins the two and
 * merges the modifiers of both, and platform_layout supplies a lookup backed by the running
 * system.
 */
#include "extensions/keychord/keychord.h"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/input.h"
#include "platform/keycodes.h"
#include "rt/text.h"

namespace keychord {

namespace {

// Indexed by letter minus 'A', so the order from A to Z must stay.
constexpr std::array<std::uint16_t, 26> LETTER_CODES = {
    0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22, 0x26, 0x28, 0x25, 0x2E,
    0x2D, 0x1F, 0x23, 0x0C, 0x0F, 0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06,
};
// Indexed by the digit itself, so 0 comes first and not after 9 as on the keyboard.
constexpr std::array<std::uint16_t, 10> DIGIT_CODES = {0x1D, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19};
// F1 to F20 at index number - 1; key_code_for computes F21 to F24.
constexpr std::array<std::uint16_t, 20> FUNCTION_CODES = {
    0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65, 0x6D,
    0x67, 0x6F, 0x69, 0x6B, 0x71, 0x6A, 0x40, 0x4F, 0x50, 0x5A,
};
constexpr std::array<std::uint16_t, 10> NUMPAD_DIGIT_CODES = {0x52, 0x53, 0x54, 0x55, 0x56,
                                                              0x57, 0x58, 0x59, 0x5B, 0x5C};

// The 32 ASCII punctuation characters on a US keyboard.
struct UsKey {
  char ch;
  std::uint16_t code;
  // Whether Shift must be held to type `ch`; key_code_for returns it as the SHIFT bit.
  bool shift;
};
constexpr UsKey US_PUNCTUATION[] = {
    {'!', 0x12, true},  {'"', 0x27, true},  {'#', 0x14, true},   {'$', 0x15, true},  {'%', 0x17, true},
    {'&', 0x1A, true},  {'\'', 0x27, false}, {'(', 0x19, true},  {')', 0x1D, true},  {'*', 0x1C, true},
    {'+', 0x18, true},  {',', 0x2B, false}, {'-', 0x1B, false},  {'.', 0x2F, false}, {'/', 0x2C, false},
    {':', 0x29, true},  {';', 0x29, false}, {'<', 0x2B, true},   {'=', 0x18, false}, {'>', 0x2F, true},
    {'?', 0x2C, true},  {'@', 0x13, true},  {'[', 0x21, false},  {'\\', 0x2A, false}, {']', 0x1E, false},
    {'^', 0x16, true},  {'_', 0x1B, true},  {'`', 0x32, false},  {'{', 0x21, true},  {'|', 0x2A, true},
    {'}', 0x1E, true},  {'~', 0x32, true},
};

struct Named {
  std::string_view name;
  KeyName::Kind kind;
};
// Matched exactly, case included, unlike the modifiers: "esc" is not found.
constexpr Named NAMED_KEYS[] = {
    {"Up", KeyName::Kind::Up},         {"Down", KeyName::Kind::Down},         {"Left", KeyName::Kind::Left},
    {"Right", KeyName::Kind::Right},   {"Home", KeyName::Kind::Home},         {"End", KeyName::Kind::End},
    {"PageUp", KeyName::Kind::PageUp}, {"PageDown", KeyName::Kind::PageDown}, {"Esc", KeyName::Kind::Escape},
    {"Escape", KeyName::Kind::Escape}, {"Tab", KeyName::Kind::Tab},           {"Enter", KeyName::Kind::Enter},
    {"Space", KeyName::Kind::Space},   {"Backspace", KeyName::Kind::Backspace}, {"Delete", KeyName::Kind::Delete},
    {"Insert", KeyName::Kind::Insert}, {"PrintScreen", KeyName::Kind::PrintScreen},
};
struct NamedNumpad {
  std::string_view name;
  NumpadKey key;
};
constexpr NamedNumpad NUMPAD_KEYS[] = {
    {"NumpadAdd", NumpadKey::Add},           {"NumpadSubtract", NumpadKey::Subtract},
    {"NumpadMultiply", NumpadKey::Multiply}, {"NumpadDivide", NumpadKey::Divide},
    {"NumpadDecimal", NumpadKey::Decimal},   {"NumpadEnter", NumpadKey::Enter},
};

// A decimal number of ASCII digits (leading zeros allowed) up to `max`.
std::optional<unsigned> small_number(std::string_view s, unsigned max) {
  if (s.empty()) {
    return std::nullopt;
  }
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    v = v * 10 + unsigned(c - '0');
    // Checked after each digit, so `v` never grows far enough to overflow. With max 24, "024"
    // gives 24, while "999" stops at 99.
    if (v > max) {
      return std::nullopt;
    }
  }
  return v;
}

std::optional<KeyName> key_name(std::string_view piece) {
  for (const Named& n : NAMED_KEYS) {
    if (piece == n.name) {
      return KeyName{n.kind};
    }
  }
  for (const NamedNumpad& n : NUMPAD_KEYS) {
    if (piece == n.name) {
      return KeyName{KeyName::Kind::Numpad, 0, 0, n.key};
    }
  }
  // "Numpad7" gives digit 7. "Numpad10" is over the limit and falls through to the
  // single-character test, which refuses it.
  if (piece.starts_with("Numpad")) {
    if (auto v = small_number(piece.substr(6), 9)) {
      return KeyName{KeyName::Kind::Numpad, 0, static_cast<std::uint8_t>(*v), NumpadKey::Digit};
    }
  }
  // The length test leaves a lone "F" to be read as the letter. "F0" and "F25" fall through and
  // are refused below.
  if (piece.size() > 1 && piece.front() == 'F') {
    if (auto v = small_number(piece.substr(1), 24); v && *v >= 1) {
      return KeyName{KeyName::Kind::Function, 0, static_cast<std::uint8_t>(*v)};
    }
  }
  // Decoded so that characters are counted and not bytes: one non-ASCII character is still one
  // key.
  const auto chars = rt::decode_utf8(piece);
  if (chars.size() != 1) {
    return std::nullopt;
  }
  const char32_t c = chars[0];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    // Letters are stored in upper case, so "a" and "A" name the same key and neither implies
    // Shift.
    return KeyName{KeyName::Kind::Letter, c >= 'a' ? static_cast<char32_t>(c - ('a' - 'A')) : c};
  }
  if (c >= '0' && c <= '9') {
    return KeyName{KeyName::Kind::Digit, c};
  }
  // Any other character is accepted here; whether it can be sent is decided in key_code_for.
  return KeyName{KeyName::Kind::Char, c};
}

std::uint8_t modifier_bit(std::string_view piece) {
  std::string lower(piece);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // Ctrl gives the same bit as Cmd; CONTROL is reached only through "win" or "meta".
  if (lower == "cmd" || lower == "command" || lower == "ctrl" || lower == "control") {
    return COMMAND;
  }
  if (lower == "shift") {
    return SHIFT;
  }
  if (lower == "alt" || lower == "option") {
    return OPTION;
  }
  if (lower == "win" || lower == "meta") {
    return CONTROL;
  }
  // 0 tells parse_notation that the piece is not a modifier.
  return 0;
}

std::optional<MappedKey> fixed(std::uint16_t code) { return MappedKey{code, 0}; }

std::optional<MappedKey> numpad_code(const KeyName& key) {
  switch (key.numpad) {
    case NumpadKey::Digit:
      // `at` throws for a number above 9; key_name lets none through.
      return fixed(NUMPAD_DIGIT_CODES.at(key.number));
    case NumpadKey::Add:
      return fixed(0x45);
    case NumpadKey::Subtract:
      return fixed(0x4E);
    case NumpadKey::Multiply:
      return fixed(0x43);
    case NumpadKey::Divide:
      return fixed(0x4B);
    case NumpadKey::Decimal:
      return fixed(0x41);
    case NumpadKey::Enter:
      return fixed(0x4C);
  }
  return std::nullopt;
}

}  // namespace

rt::Result<Notation> parse_notation(std::string_view text) {
  const std::string_view t = rt::trim_space(text);
  if (t.empty()) {
    return rt::Error("キーが空です");
  }
  const KeyName plus{KeyName::Kind::Char, U'+'};
  if (t == "+") {
    return Notation{0, plus};
  }
  Notation out;
  std::string_view rest = t;
  // '+' is both separator and key. In "Ctrl++" the last one is the key and the one before it the
  // separator, so both are cut and "Ctrl" remains. A bare "++" leaves an empty piece and is
  // refused.
  const bool plus_fixed = t.ends_with("++");
  if (plus_fixed) {
    rest.remove_suffix(2);
    out.key = plus;
  }
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t at = rest.find('+', start);
    const std::size_t len = at == std::string_view::npos ? std::string_view::npos : at - start;
    // At least one piece is always stored, even an empty one: "Ctrl+" gives "Ctrl" and "", and the
    // empty piece then fails as an unknown key.
    pieces.push_back(rt::trim_space(rest.substr(start, len)));
    if (at == std::string_view::npos) {
      break;
    }
    start = at + 1;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (std::uint8_t bit = modifier_bit(pieces[i])) {
      out.modifiers |= bit;
      continue;
    }
    // Only the last piece may be a key, so "A+Ctrl" is refused. When '+' is already the key, every
    // piece must be a modifier, so "A++" is refused too.
    if (i + 1 != pieces.size() || plus_fixed) {
      return rt::Error(fmt::format("キーの書き方が読めません: {}", t));
    }
    auto key = key_name(pieces[i]);
    if (!key) {
      return rt::Error(fmt::format("知らないキーです: {}", pieces[i]));
    }
    out.key = *key;
  }
  return out;
}

std::optional<MappedKey> key_code_for(const KeyName& key, const LayoutLookup& layout) {
  using K = KeyName::Kind;
  // An empty lookup counts as no hit, which leaves the fixed tables to decide.
  auto from_layout = [&](char32_t c) -> std::optional<MappedKey> { return layout ? layout(c) : std::nullopt; };
  switch (key.kind) {
    case K::Letter:
      // The layout is asked for the lower-case letter, 'q' for a stored 'Q', since the capital
      // would bring Shift with it.
      if (auto hit = from_layout(key.ch - 'A' + 'a')) {
        return hit;
      }
      return fixed(LETTER_CODES.at(key.ch - 'A'));
    case K::Digit:
      if (auto hit = from_layout(key.ch)) {
        return hit;
      }
      return fixed(DIGIT_CODES.at(key.ch - '0'));
    case K::Function:
      if (key.number >= 1 && key.number <= 20) {
        return fixed(FUNCTION_CODES.at(key.number - 1));
      }
      if (key.number >= 21 && key.number <= 24) {
        // Relies on the codes from F21 to F24 being consecutive: F23 is F21 + 2.
        return fixed(static_cast<std::uint16_t>(platform::keycode::F21 + (key.number - 21)));
      }
      return std::nullopt;
    case K::Numpad:
      return numpad_code(key);
    case K::Space:
      return fixed(0x31);
    case K::Enter:
      return fixed(0x24);
    case K::Escape:
      return fixed(0x35);
    case K::Backspace:
      return fixed(0x33);
    case K::Tab:
      return fixed(0x30);
    case K::Delete:
      return fixed(0x75);
    case K::Insert:
      return fixed(0x72);
    case K::Home:
      return fixed(0x73);
    case K::End:
      return fixed(0x77);
    case K::PageUp:
      return fixed(0x74);
    case K::PageDown:
      return fixed(0x79);
    case K::Up:
      return fixed(0x7E);
    case K::Down:
      return fixed(0x7D);
    case K::Left:
      return fixed(0x7B);
    case K::Right:
      return fixed(0x7C);
    case K::PrintScreen:
      return fixed(platform::keycode::PRINT_SCREEN);
    case K::Char:
      if (auto hit = from_layout(key.ch)) {
        return hit;
      }
      // Without a layout hit, '?' becomes the key of '/' with SHIFT added. A character missing
      // from the table gives nullopt, which parse_chord reports as a key that cannot be sent.
      for (const UsKey& u : US_PUNCTUATION) {
        if (char32_t(u.ch) == key.ch) {
          return MappedKey{u.code, u.shift ? SHIFT : std::uint8_t(0)};
        }
      }
      return std::nullopt;
  }
  return std::nullopt;
}

rt::Result<KeyChord> parse_chord(std::string_view text, const LayoutLookup& layout) {
  auto notation = parse_notation(text);
  if (!notation) {
    return std::move(notation).error();
  }
  KeyChord chord{false, 0, notation->modifiers};
  // Text with modifiers only, such as "Ctrl+Shift", leaves has_key false. Callers must test
  // has_key and not the code, because 0 is also the code of the letter A.
  if (notation->key) {
    auto mapped = key_code_for(*notation->key, layout);
    if (!mapped) {
      return rt::Error(fmt::format("この OS では送れないキーです: {}", text));
    }
    chord.has_key = true;
    chord.code = mapped->code;
    // Adds what the character itself needs: "Ctrl+?" ends with COMMAND from the text and, by the
    // US table, SHIFT from the mapping.
    chord.modifiers |= mapped->modifiers;
  }
  return chord;
}

LayoutLookup platform_layout() {
  return [](char32_t ch) -> std::optional<MappedKey> {
    auto hit = platform::layout_key_for_char(ch);
    if (!hit) {
      return std::nullopt;
    }
    // A character may need both bits, so they are combined and not chosen between.
    const std::uint8_t mods = (hit->shift ? SHIFT : std::uint8_t(0)) | (hit->level3 ? LEVEL3 : std::uint8_t(0));
    return MappedKey{hit->code, mods};
  };
}

}  // namespace keychord
