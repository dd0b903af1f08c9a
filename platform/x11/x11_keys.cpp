// Keys, the scroll wheel and relative moves through XTest, on the injection
// connection. Key codes are Mac virtual key codes (platform/keycodes.h):
// position keys go to the XKB key of that name, every other key to a keycode
// whose first level is its keysym, else to a spare keycode bound to it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/input.h"
#include "platform/keycodes.h"
#include "platform/keynames.h"
#include "platform/x11/input_connection.h"
#include "platform/x11/backend.h"

namespace platform::x11 {

namespace {

struct XkbDescFree {
  void operator()(XkbDescPtr d) const { XkbFreeKeyboard(d, XkbAllComponentsMask, True); }
};
using XkbDescOwner = std::unique_ptr<XkbDescRec, XkbDescFree>;

// What the key functions keep between calls, for one connection (guarded by
// the connection's mutex).
struct Keyboard {
  unsigned generation = 0;  // of the connection the rest belongs to; 0: none yet
  int xkb_event = -1;
  bool stale = true;
  XkbDescOwner desc;
  // Spare keycodes bound to keysyms the keymap lacked, oldest first. They
  // stay bound: a client reads the keymap only when it handles the event, so
  // undoing a binding right after the release would show it no keysym.
  std::vector<std::pair<KeySym, KeyCode>> bound;
  // Codes that are down, and the keycode each went down on.
  std::map<std::uint16_t, KeyCode> down;
};

Keyboard& keyboard() {
  static Keyboard k;
  return k;
}

bool is_down(const Keyboard& kb, KeyCode kc) {
  return std::any_of(kb.down.begin(), kb.down.end(), [&](const auto& d) { return d.second == kc; });
}

rt::Result<void> load_keymap(Display* d, Keyboard& kb) {
  x11::ErrorTrap trap(d);
  XkbDescOwner desc(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
  if (!desc) {
    return rt::Error("XkbGetMap failed");
  }
  if (XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, desc.get()) != Success || desc->names == nullptr) {
    return rt::Error("XkbGetNames failed");
  }
  if (auto st = trap.check("reading the keymap"); !st) {
    return st;
  }
  kb.desc = std::move(desc);
  kb.stale = false;
  // A new keymap (setxkbmap) or another client may have replaced a binding.
  std::erase_if(kb.bound, [&](const auto& b) {
    XkbDescPtr k = kb.desc.get();
    return XkbKeyNumGroups(k, b.second) == 0 || XkbKeySymEntry(k, b.second, 0, 0) != b.first;
  });
  return {};
}

// With the connection's mutex held: the keyboard state for this connection,
// its keymap current. Keymap changes arrive as XKB and MappingNotify events.
rt::Result<Keyboard*> prepare(x11::CachedDisplay& c, Display* d) {
  Keyboard& kb = keyboard();
  if (kb.generation != c.generation()) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) {
      return rt::Error("the X server has no XKEYBOARD extension");
    }
    int xt_event = 0, xt_error = 0, xt_major = 0, xt_minor = 0;
    if (!XTestQueryExtension(d, &xt_event, &xt_error, &xt_major, &xt_minor)) {
      return rt::Error("the X server has no XTEST extension");
    }
    const unsigned long mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, mask, mask);
    kb = Keyboard{};
    kb.generation = c.generation();
    kb.xkb_event = event;
  }
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == kb.xkb_event || e.type == MappingNotify) {
      kb.stale = true;
    }
  }
  if (kb.stale || !kb.desc) {
    if (auto st = load_keymap(d, kb); !st) {
      return std::move(st).error();
    }
  }
  return &kb;
}

KeyCode keycode_by_name(XkbDescPtr desc, const char* name) {
  auto same = [](const char* a, const char* b) { return std::strncmp(a, b, XkbKeyNameLength) == 0; };
  for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
    if (same(desc->names->keys[kc].name, name)) {
      return static_cast<KeyCode>(kc);
    }
  }
  for (int i = 0; i < desc->names->num_key_aliases; ++i) {
    const XkbKeyAliasRec& a = desc->names->key_aliases[i];
    if (same(a.alias, name)) {
      char real[XkbKeyNameLength + 1] = {};
      std::memcpy(real, a.real, XkbKeyNameLength);
      return keycode_by_name(desc, real);  // an alias names a real key
    }
  }
  return 0;
}

// A keycode whose first level (first group) is `sym`.
KeyCode keycode_for_keysym(XkbDescPtr desc, KeySym sym) {
  for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
    if (XkbKeyNumGroups(desc, kc) > 0 && XkbKeyGroupWidth(desc, kc, 0) > 0 && XkbKeySymEntry(desc, kc, 0, 0) == sym) {
      return static_cast<KeyCode>(kc);
    }
  }
  return 0;
}

rt::Result<KeyCode> bind_spare(Display* d, Keyboard& kb, KeySym sym) {
  for (auto it = kb.bound.begin(); it != kb.bound.end(); ++it) {
    if (it->first == sym) {
      auto entry = *it;  // the most recently used goes last
      kb.bound.erase(it);
      kb.bound.push_back(entry);
      return entry.second;
    }
  }
  XkbDescPtr desc = kb.desc.get();
  auto ours = [&](int kc) {
    return std::any_of(kb.bound.begin(), kb.bound.end(), [&](const auto& b) { return b.second == kc; });
  };
  KeyCode kc = 0;
  for (int k = desc->max_key_code; k >= desc->min_key_code && kc == 0; --k) {
    if (XkbKeyNumSyms(desc, k) == 0 && !ours(k) && !is_down(kb, static_cast<KeyCode>(k))) {
      kc = static_cast<KeyCode>(k);
    }
  }
  if (kc == 0) {
    // No free keycode left: take back the binding used longest ago.
    for (auto it = kb.bound.begin(); it != kb.bound.end(); ++it) {
      if (!is_down(kb, it->second)) {
        kc = it->second;
        kb.bound.erase(it);
        break;
      }
    }
  }
  if (kc == 0) {
    return rt::Error(fmt::format("no spare keycode for keysym 0x{:x}", sym));
  }
  x11::ErrorTrap trap(d);
  KeySym syms[1] = {sym};
  XChangeKeyboardMapping(d, kc, 1, syms, 1);
  if (auto st = trap.check("binding a spare keycode"); !st) {
    return std::move(st).error();
  }
  kb.bound.emplace_back(sym, kc);
  kb.stale = true;  // the next call reads the keymap with this binding
  return kc;
}

rt::Result<KeyCode> keycode_for(Display* d, Keyboard& kb, std::uint16_t code) {
  XkbDescPtr desc = kb.desc.get();
  if (const char* name = position_name(code)) {
    if (KeyCode kc = keycode_by_name(desc, name)) {
      return kc;
    }
    return rt::Error(fmt::format("the keymap has no key <{}>", name));
  }
  const KeySym sym = code_keysym(code);
  if (sym == NoSymbol) {
    return rt::Error(fmt::format("no key for code 0x{:x}", code));
  }
  if (KeyCode kc = keycode_for_keysym(desc, sym)) {
    return kc;
  }
  return bind_spare(d, kb, sym);
}

rt::Result<void> send_key(x11::CachedDisplay& c, Display* d, std::uint16_t code, bool down) {
  auto kb = prepare(c, d);
  if (!kb) {
    return std::move(kb).error();
  }
  Keyboard& k = **kb;
  KeyCode kc = 0;
  auto held = k.down.find(code);
  if (held != k.down.end()) {
    kc = held->second;  // the key it went down on, whatever the keymap says now
    if (!down) {
      k.down.erase(held);
    }
  } else {
    auto found = keycode_for(d, k, code);
    if (!found) {
      return std::move(found).error();
    }
    kc = *found;
    if (down) {
      k.down[code] = kc;
    }
  }
  x11::ErrorTrap trap(d);
  XTestFakeKeyEvent(d, kc, down ? True : False, CurrentTime);
  return trap.check("a key event");
}

int clamp_coordinate(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                   std::numeric_limits<std::int16_t>::max()));
}

template <class F>
auto on_connection(const char* what, F&& f) {
  auto& c = x11::input_connection();
  std::lock_guard lk(c.mutex());
  return c.with_reconnect(what, [&](Display* d) { return f(c, d); });
}

// The effective group of a key for the keyboard's group, by the key's rule
// for groups it does not have.
int effective_group(XkbDescPtr desc, int kc, int group) {
  const int n = XkbKeyNumGroups(desc, kc);
  if (group < n) {
    return group;
  }
  const unsigned info = XkbKeyGroupInfo(desc, kc);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbRedirectIntoRange: {
      const int g = XkbOutOfRangeGroupNumber(info);
      return g < n ? g : 0;
    }
    case XkbClampIntoRange:
      return n - 1;
    default:
      return group % n;
  }
}

// The level a key type gives for a modifier state.
int level_for(const XkbKeyTypeRec* type, unsigned mods) {
  const unsigned m = mods & type->mods.mask;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& e = type->map[i];
    if (e.active && e.mods.mask == m) {
      return e.level;
    }
  }
  return 0;
}

bool listed_character(char32_t c) {
  return c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c <= 0xFFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

rt::Result<LayoutMap> read_layout(x11::CachedDisplay& c, Display* d) {
  if (auto kb = prepare(c, d); !kb) {
    return std::move(kb).error();
  }
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) {
    return rt::Error("XkbGetState failed");
  }
  // The server answers in order: every keymap change made before this round
  // trip (a setxkbmap between two presses) has been announced by now.
  auto kb = prepare(c, d);
  if (!kb) {
    return std::move(kb).error();
  }
  Keyboard& k = **kb;
  XkbDescPtr desc = k.desc.get();
  unsigned level3 = 0;
  if (KeyCode kc = keycode_for_keysym(desc, XK_ISO_Level3_Shift)) {
    level3 = desc->map->modmap[kc];
  }
  struct State {
    unsigned mods;
    bool shift;
    bool level3;
  };
  std::vector<State> states = {{0, false, false}, {ShiftMask, true, false}};
  if (level3 != 0) {
    states.push_back({level3, false, true});
    states.push_back({ShiftMask | level3, true, true});
  }
  std::vector<std::pair<std::uint16_t, int>> keys;  // code, keycode
  for (std::uint16_t code = 0; code <= 94; ++code) {
    if (keycode::is_position(code)) {
      if (KeyCode kc = keycode_by_name(desc, position_name(code))) {
        keys.emplace_back(code, kc);
      }
    }
  }
  LayoutMap map;
  for (const State& s : states) {
    for (const auto& [code, kc] : keys) {
      if (XkbKeyNumGroups(desc, kc) == 0) {
        continue;
      }
      const int g = effective_group(desc, kc, state.group);
      const int level = level_for(XkbKeyKeyType(desc, kc, g), s.mods);
      if (level >= XkbKeyGroupWidth(desc, kc, g)) {
        continue;
      }
      const char32_t ch = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(XkbKeySymEntry(desc, kc, level, g)));
      if (listed_character(ch)) {
        map.try_emplace(ch, LayoutKey{code, s.shift, s.level3});
      }
    }
  }
  return map;
}

}  // namespace

rt::Result<void> post_key(std::uint16_t code, bool down) {
  return on_connection("sending a key", [&](x11::CachedDisplay& c, Display* d) { return send_key(c, d, code, down); });
}

rt::Result<void> post_scroll(ScrollDirection direction) {
  unsigned button = 4;
  switch (direction) {
    case ScrollDirection::Up:
      button = 4;
      break;
    case ScrollDirection::Down:
      button = 5;
      break;
    case ScrollDirection::Left:
      button = 6;
      break;
    case ScrollDirection::Right:
      button = 7;
      break;
  }
  return on_connection("scrolling", [&](x11::CachedDisplay& c, Display* d) -> rt::Result<void> {
    if (auto kb = prepare(c, d); !kb) {
      return std::move(kb).error();
    }
    x11::ErrorTrap trap(d);
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
    return trap.check("a scroll event");
  });
}

rt::Result<void> move_pointer_by(std::int32_t dx, std::int32_t dy) {
  return on_connection("moving the pointer", [&](x11::CachedDisplay& c, Display* d) -> rt::Result<void> {
    if (auto kb = prepare(c, d); !kb) {
      return std::move(kb).error();
    }
    x11::ErrorTrap trap(d);
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
    if (auto st = trap.check("reading the pointer"); !st) {
      return st;
    }
    // An absolute motion: the server applies no acceleration to it.
    XTestFakeMotionEvent(d, -1, clamp_coordinate(std::int64_t(x) + dx), clamp_coordinate(std::int64_t(y) + dy),
                         CurrentTime);
    return trap.check("a pointer motion");
  });
}

LayoutMap layout_map() {
  auto m = on_connection("reading the layout", [&](x11::CachedDisplay& c, Display* d) { return read_layout(c, d); });
  return m ? std::move(*m) : LayoutMap{};
}

void release_key_bindings() {
  auto& c = x11::input_connection();
  std::lock_guard lk(c.mutex());
  Keyboard& kb = keyboard();
  if (kb.bound.empty()) {
    return;
  }
  auto d = c.get();
  // Only bindings of this server that are still ours (read now) are undone.
  if (d && kb.generation == c.generation() && prepare(c, *d)) {
    x11::ErrorTrap trap(*d);
    for (const auto& [sym, kc] : kb.bound) {
      KeySym none[1] = {NoSymbol};
      XChangeKeyboardMapping(*d, kc, 1, none, 1);
    }
    (void)trap.check("giving back spare keycodes");
  }
  kb.bound.clear();
  kb.stale = true;
}

}  // namespace platform::x11
