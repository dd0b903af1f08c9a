// Pointer, keys, scroll and text on GNOME on Wayland, through the
// remote-desktop session: absolute motion on the stream of the monitor under
// the point, evdev keycodes for keys by position on the layout the compositor
// uses, keysyms for every other key and for text (the compositor finds the
// key and level).

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <map>

#include "platform/gnome/backend.h"
#include "platform/gnome/bus.h"
#include "platform/gnome/desktop.h"
#include "platform/keycodes.h"
#include "platform/keynames.h"
#include "platform/linux/uinput_tablet.h"
#include "platform/glib.h"

namespace platform::gnome {

namespace {

constexpr std::uint32_t EVDEV_OFFSET = 8;  // XKB keycodes are evdev codes + 8

struct KeymapFree {
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct ContextFree {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct StateFree {
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapFree>;

// The first XKB layout of the user's input sources ("de+nodeadkeys"), as the
// compositor's keymap is made; "us" when none is set.
std::pair<std::string, std::string> compositor_layout() {
  (void)session_bus();  // GSettings then finds the shared connection tamed
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      src != nullptr ? g_settings_schema_source_lookup(src, "org.gnome.desktop.input-sources", TRUE) : nullptr;
  if (schema == nullptr) {
    return {"us", ""};
  }
  g_settings_schema_unref(schema);
  GSettings* s = g_settings_new("org.gnome.desktop.input-sources");
  GVariant* sources = g_settings_get_value(s, "sources");
  std::pair<std::string, std::string> out{"us", ""};
  GVariantIter it;
  g_variant_iter_init(&it, sources);
  const gchar *type = nullptr, *id = nullptr;
  while (g_variant_iter_next(&it, "(&s&s)", &type, &id)) {
    if (std::string_view(type) == "xkb") {
      std::string name = id;
      auto plus = name.find('+');
      out = plus == std::string::npos ? std::pair{name, std::string()}
                                      : std::pair{name.substr(0, plus), name.substr(plus + 1)};
      break;
    }
  }
  g_variant_unref(sources);
  g_object_unref(s);
  return out;
}

// Made once: the compositor reads the layout at its start, as we do.
xkb_keymap* keymap() {
  static KeymapPtr km = [] {
    std::unique_ptr<xkb_context, ContextFree> ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!ctx) {
      return KeymapPtr{};
    }
    auto [layout, variant] = compositor_layout();
    xkb_rule_names names{"evdev", "pc105", layout.c_str(), variant.c_str(), nullptr};
    return KeymapPtr(xkb_keymap_new_from_names(ctx.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  }();
  return km.get();
}

bool listed_character(char32_t c) {
  return c >= 0x20 && !(c >= 0x7F && c <= 0x9F) && c <= 0xFFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// A key as sent: an evdev keycode, or a keysym the compositor places.
struct SentKey {
  bool by_code = false;
  std::uint32_t value = 0;
};

std::optional<SentKey> key_for(std::uint16_t code) {
  if (const char* name = position_name(code)) {
    xkb_keymap* km = keymap();
    if (km == nullptr) {
      return std::nullopt;
    }
    const xkb_keycode_t kc = xkb_keymap_key_by_name(km, name);
    if (kc == XKB_KEYCODE_INVALID || kc < EVDEV_OFFSET) {
      return std::nullopt;
    }
    return SentKey{true, kc - EVDEV_OFFSET};
  }
  if (std::uint32_t sym = code_keysym(code)) {
    return SentKey{false, sym};
  }
  return std::nullopt;
}

rt::Result<void> send(RemoteSession& s, const SentKey& k, bool down) {
  return k.by_code ? s.keycode(k.value, down) : s.keysym(k.value, down);
}

// Keys that are down, by code, and how each went down.
std::map<std::uint16_t, SentKey>& keys_down() {
  static std::map<std::uint16_t, SentKey> down;
  return down;
}

rt::Result<void> tap_keysym(RemoteSession& s, std::uint32_t sym) {
  if (auto r = s.keysym(sym, true); !r) {
    return r;
  }
  return s.keysym(sym, false);
}

}  // namespace

rt::Result<void> post_mouse(MouseEventType type, double x, double y) {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  auto t = d.target_at(x, y);
  if (!t) {
    return std::move(t).error();
  }
  if (auto r = t->session->pointer_absolute(*t->stream, t->x, t->y); !r) {
    return r;
  }
  d.last_pointer = {std::int32_t(x), std::int32_t(y)};
  if (type == MouseEventType::LeftDown || type == MouseEventType::LeftUp) {
    return t->session->button(BTN_LEFT_CODE, type == MouseEventType::LeftDown);
  }
  return {};
}

// The pen: a uinput tablet over the whole desktop, which the compositor's
// libinput takes from udev in a real session; where /dev/uinput is not
// writable these fail and the caller sends the pen as the mouse.
rt::Result<void> post_tablet_proximity(bool enter) {
  return write_pen_events(pen::events(enter ? pen::Step::Enter : pen::Step::Leave, {}, 0, 0), {});
}

rt::Result<void> post_tablet(const TabletPoint& p) {
  std::uint32_t w = 0, h = 0;
  {
    auto& d = Desktop::get();
    std::lock_guard lk(d.mutex());
    auto list = d.monitors();
    if (!list) {
      return std::move(list).error();
    }
    for (const auto& m : *list) {
      w = std::max<std::uint32_t>(w, std::uint32_t(std::max(0, m.x)) + m.width);
      h = std::max<std::uint32_t>(h, std::uint32_t(std::max(0, m.y)) + m.height);
    }
  }
  return write_pen_events(pen::events(pen_step(p.type), p, w, h), {});
}

rt::Result<void> post_key(std::uint16_t code, bool down) {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  auto s = d.input_session();
  if (!s) {
    return std::move(s).error();
  }
  auto& held = keys_down();
  if (!down) {
    // The release goes to the key that went down.
    auto it = held.find(code);
    if (it == held.end()) {
      auto k = key_for(code);
      return k ? send(**s, *k, false) : rt::Result<void>{};
    }
    SentKey k = it->second;
    held.erase(it);
    return send(**s, k, false);
  }
  auto k = key_for(code);
  if (!k) {
    return rt::errorf("key code {} has no key on this layout", code);
  }
  if (auto r = send(**s, *k, true); !r) {
    return r;
  }
  held[code] = *k;
  return {};
}

rt::Result<void> post_scroll(ScrollDirection direction) {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  auto s = d.input_session();
  if (!s) {
    return std::move(s).error();
  }
  switch (direction) {
    case ScrollDirection::Up: return (*s)->axis_discrete(0, -1);
    case ScrollDirection::Down: return (*s)->axis_discrete(0, 1);
    case ScrollDirection::Left: return (*s)->axis_discrete(1, -1);
    case ScrollDirection::Right: return (*s)->axis_discrete(1, 1);
  }
  return {};
}

rt::Result<void> move_pointer_by(std::int32_t dx, std::int32_t dy) {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  auto s = d.input_session();
  if (!s) {
    return std::move(s).error();
  }
  if (auto r = (*s)->pointer_relative(dx, dy); !r) {
    return r;
  }
  if (d.last_pointer) {
    d.last_pointer->first += dx;
    d.last_pointer->second += dy;
  }
  return {};
}

LayoutMap layout_map() {
  LayoutMap map;
  xkb_keymap* km = keymap();
  if (km == nullptr) {
    return map;
  }
  std::unique_ptr<xkb_state, StateFree> state(xkb_state_new(km));
  const xkb_mod_mask_t shift = 1u << xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
  const xkb_mod_index_t l3 = xkb_keymap_mod_get_index(km, "Mod5");
  const xkb_mod_mask_t level3 = l3 == XKB_MOD_INVALID ? 0 : 1u << l3;
  struct Level {
    xkb_mod_mask_t mods;
    bool shift, level3;
  };
  const Level levels[] = {{0, false, false}, {shift, true, false}, {level3, false, true}, {shift | level3, true, true}};
  std::vector<std::uint16_t> codes;
  for (std::uint16_t c = 0; c <= 0x7F; ++c) {
    if (keycode::is_position(c)) {
      codes.push_back(c);
    }
  }
  for (const auto& l : levels) {
    if (l.level3 && level3 == 0) {
      continue;
    }
    xkb_state_update_mask(state.get(), l.mods, 0, 0, 0, 0, 0);
    for (std::uint16_t code : codes) {
      const char* name = position_name(code);
      const xkb_keycode_t kc = name != nullptr ? xkb_keymap_key_by_name(km, name) : XKB_KEYCODE_INVALID;
      if (kc == XKB_KEYCODE_INVALID) {
        continue;
      }
      const char32_t ch = xkb_state_key_get_utf32(state.get(), kc);
      if (listed_character(ch)) {
        map.try_emplace(ch, LayoutKey{code, l.shift, l.level3});
      }
    }
  }
  return map;
}

void release_key_bindings() {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  auto& held = keys_down();
  if (held.empty()) {
    return;
  }
  if (auto s = d.input_session()) {
    for (const auto& [code, k] : held) {
      (void)send(**s, k, false);
    }
  }
  held.clear();
}

// Another program's session is its own: mutter's virtual devices let go of
// what they hold when they are destroyed, which the end of the session (its
// client leaving the bus) does.
rt::Result<ReleasedInput> release_held_input() { return ReleasedInput{}; }

rt::Result<void> post_text(std::u32string_view text, const std::function<bool()>& stop) {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  auto s = d.input_session();
  if (!s) {
    return std::move(s).error();
  }
  for (char32_t c : text) {
    if (stop && stop()) {
      return {};
    }
    if (c == U'\r') {
      continue;
    }
    const std::uint32_t sym = c == U'\n' ? XK_Return : c == U'\t' ? XK_Tab : xkb_utf32_to_keysym(c);
    if (sym == XKB_KEY_NoSymbol) {
      continue;
    }
    if (auto r = tap_keysym(**s, sym); !r) {
      return r;
    }
  }
  return {};
}

rt::Result<void> post_media_key(MediaKey key) {
  std::uint32_t sym = 0;
  switch (key) {
    case MediaKey::PlayPause: sym = XF86XK_AudioPlay; break;
    case MediaKey::Next: sym = XF86XK_AudioNext; break;
    case MediaKey::Previous: sym = XF86XK_AudioPrev; break;
    case MediaKey::Mute: sym = XF86XK_AudioMute; break;
    case MediaKey::VolumeUp: sym = XF86XK_AudioRaiseVolume; break;
    case MediaKey::VolumeDown: sym = XF86XK_AudioLowerVolume; break;
  }
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  auto s = d.input_session();
  if (!s) {
    return std::move(s).error();
  }
  return tap_keysym(**s, sym);
}

void release_typing_keys(std::chrono::milliseconds) {
  // Nothing was bound: the compositor places each keysym itself.
}

}  // namespace platform::gnome
