// Text and media keys through XTest on the injection connection. Layout
// characters go through their key (platform::post_key) with Shift or level 3;
// any other character, and a media key the keymap lacks, is bound to a spare
// keycode of its own (no keysym at all in the keymap) that stays bound until
// clients have had time to read the keymap for its event, then a thread gives
// it back. Every key event is in the server before the next one goes.
//
// A client reads the keymap when it handles a key event, so a keycode is bound
// anew only once the focused client shows it has handled the earlier presses:
// it answers a ping only after the events before it. A client that answers no
// ping (or not in time) is given the hold alone.
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/input.h"
#include "platform/keycodes.h"
#include "platform/typing.h"
#include "platform/x11/input_connection.h"
#include "platform/x11/backend.h"

namespace platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

struct Binding {
  KeyCode keycode = 0;
  KeySym sym = NoSymbol;
  Clock::time_point last_used;
};

// Our bindings, guarded by the injection connection's mutex.
struct Spares {
  unsigned generation = 0;  // of the connection they were made on
  std::vector<Binding> bound;
  std::condition_variable changed;  // a binding used or given back
  bool giver_started = false;
  // Presses before this were handled by the focused client (it answered a
  // ping sent after them) or it could not be asked (then the hold stands).
  Clock::time_point settled_until;
};

Spares& spares() {
  static Spares s;
  return s;
}

// How long a client is given to answer a ping before the hold alone stands
// for the presses sent before it.
constexpr auto ANSWER_LIMIT = std::chrono::seconds(3);

// The connection pings go on: it sees the answers, sent to the root window.
struct Pinger {
  x11::CachedDisplay conn;
  long serial = 0;
};

// Watches the root window for the answer while it lives: outside a ping the
// connection takes no events, which would pile up in the server unread.
class RootWatch {
 public:
  RootWatch(x11::CachedDisplay& c, Display* d) : c_(c), d_(d) {
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
  }
  ~RootWatch() {
    if (!c_.broken()) {
      XSelectInput(d_, DefaultRootWindow(d_), NoEventMask);
      XFlush(d_);
    }
  }
  RootWatch(const RootWatch&) = delete;
  RootWatch& operator=(const RootWatch&) = delete;

 private:
  x11::CachedDisplay& c_;
  Display* d_;
};

Pinger& pinger() {
  static Pinger p;
  return p;
}

// The focused window, or its nearest ancestor, whose client answers pings.
Window ping_target(Display* d, Atom ping) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  for (Window w = focus; w != None && w != PointerRoot && w != root;) {
    Atom* list = nullptr;
    int n = 0;
    if (XGetWMProtocols(d, w, &list, &n) != 0) {
      x11::XPtr<Atom> owned(list);
      if (std::find(list, list + n, ping) != list + n) {
        return w;
      }
    }
    Window r = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, w, &r, &parent, &children, &count) == 0) {
      return None;
    }
    x11::XPtr<Window> owned(children);
    w = parent;
  }
  return None;
}

// Whether the focused client answered a ping by `deadline`: then it has
// handled every event the server gave it before.
bool focused_client_answered(Clock::time_point deadline) {
  Pinger& p = pinger();
  std::lock_guard lk(p.conn.mutex());
  auto d = p.conn.get();
  if (!d) {
    return false;
  }
  Display* dpy = *d;
  const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
  Window target = None;
  {
    x11::ErrorTrap trap(dpy);
    target = ping_target(dpy, ping);
    if (!trap.check("finding the focused window") || target == None) {
      return false;
    }
  }
  while (XPending(dpy) > 0) {
    XEvent old;
    XNextEvent(dpy, &old);
  }
  RootWatch watch(p.conn, dpy);
  // Far from the small counters a window manager stamps its own pings with.
  const long stamp = 0x51000000 + (++p.serial & 0xFFFFFF);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = target;
  e.xclient.message_type = protocols;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(ping);
  e.xclient.data.l[1] = stamp;
  e.xclient.data.l[2] = static_cast<long>(target);
  {
    x11::ErrorTrap trap(dpy);
    XSendEvent(dpy, target, False, NoEventMask, &e);
    if (!trap.check("pinging the focused window")) {
      return false;
    }
  }
  for (;;) {
    while (!p.conn.broken() && XPending(dpy) > 0) {
      XEvent got;
      XNextEvent(dpy, &got);
      if (got.type == ClientMessage && got.xclient.message_type == protocols &&
          static_cast<Atom>(got.xclient.data.l[0]) == ping && got.xclient.data.l[1] == stamp) {
        return true;
      }
    }
    if (p.conn.broken()) {
      return false;  // the next get() opens a new connection
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      return false;
    }
    pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
    (void)::poll(&fd, 1, static_cast<int>(left));
  }
}

// With the injection connection's mutex held in `lk` (released while the
// client is asked, so pointer events go on): presses sent until now are
// settled, answered or not by `deadline`.
void settle(std::unique_lock<std::mutex>& lk, Clock::time_point deadline) {
  const auto asked = Clock::now();
  lk.unlock();
  (void)focused_client_answered(std::min(deadline, asked + ANSWER_LIMIT));
  lk.lock();
  Spares& s = spares();
  s.settled_until = std::max(s.settled_until, asked);
}

// The keysym that stands for a character: Latin-1 as itself, any other as
// its Unicode keysym.
KeySym keysym_for(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) {
    return c;
  }
  return 0x01000000 | c;
}

struct Keymap {
  int min = 0;
  int max = -1;
  int per = 0;
  x11::XPtr<KeySym> syms;
  KeySym at(int kc, int i) const { return syms.get()[(kc - min) * per + i]; }
  bool unbound(int kc) const {
    for (int i = 0; i < per; ++i) {
      if (at(kc, i) != NoSymbol) {
        return false;
      }
    }
    return true;
  }
};

rt::Result<Keymap> read_keymap(Display* d) {
  x11::ErrorTrap trap(d);
  Keymap m;
  XDisplayKeycodes(d, &m.min, &m.max);
  m.syms.reset(XGetKeyboardMapping(d, static_cast<KeyCode>(m.min), m.max - m.min + 1, &m.per));
  if (auto st = trap.check("reading the keymap"); !st) {
    return std::move(st).error();
  }
  if (!m.syms || m.per <= 0) {
    return rt::Error("the keymap is empty");
  }
  return m;
}

// With the connection's mutex held: bindings of an earlier connection (a
// server that went away) are not ours any more.
Spares& spares_for(x11::CachedDisplay& c) {
  Spares& s = spares();
  if (s.generation != c.generation()) {
    s.bound.clear();
    s.generation = c.generation();
  }
  return s;
}

// Binds `syms` to the keycodes from `first` on, one change of the keymap:
// every client reads the keymap again after each change (a window manager
// takes tens of milliseconds for it), so changes go in runs.
void set_keysyms(Display* d, KeyCode first, const std::vector<KeySym>& syms) {
  // Both levels: a lone letter would be read as its lower case.
  std::vector<KeySym> levels;
  for (KeySym sym : syms) {
    levels.push_back(sym);
    levels.push_back(sym);
  }
  XChangeKeyboardMapping(d, first, 2, levels.data(), static_cast<int>(syms.size()));
}

void set_keysym(Display* d, KeyCode kc, KeySym sym) { set_keysyms(d, kc, {sym}); }

// With the connection's mutex held: gives back the bindings `due` picks,
// those still showing our keysym.
template <class Due>
void give_back(x11::CachedDisplay& c, Due&& due) {
  auto d = c.get();
  Spares& s = spares_for(c);
  if (!d) {
    s.bound.clear();
    return;
  }
  auto keymap = read_keymap(*d);
  std::vector<KeyCode> back;
  std::erase_if(s.bound, [&](const Binding& b) {
    if (!due(b)) {
      return false;
    }
    if (keymap && keymap->at(b.keycode, 0) == b.sym) {
      back.push_back(b.keycode);
    }
    return true;
  });
  std::sort(back.begin(), back.end());
  x11::ErrorTrap trap(*d);
  for (std::size_t i = 0; i < back.size();) {
    std::size_t n = 1;
    while (i + n < back.size() && back[i + n] == back[i] + n) {
      ++n;
    }
    set_keysyms(*d, back[i], std::vector<KeySym>(n, NoSymbol));
    i += n;
  }
  (void)trap.check("giving back spare keycodes");
  s.changed.notify_all();
}

// How long the giver lets due bindings gather, so that they go back together.
constexpr auto GATHER = std::chrono::milliseconds(250);

void giver() {
  auto& c = x11::input_connection();
  std::unique_lock lk(c.mutex());
  Spares& s = spares();
  for (;;) {
    if (s.bound.empty()) {
      s.changed.wait(lk);
      continue;
    }
    auto oldest = std::min_element(s.bound.begin(), s.bound.end(),
                                   [](const Binding& a, const Binding& b) { return a.last_used < b.last_used; });
    const auto due = oldest->last_used + SPARE_HOLD + GATHER;
    if (Clock::now() < due) {
      s.changed.wait_until(lk, due);
      continue;
    }
    const auto now = Clock::now();
    auto due_now = [&](const Binding& b) { return b.last_used + SPARE_HOLD <= now; };
    if (std::any_of(s.bound.begin(), s.bound.end(),
                    [&](const Binding& b) { return due_now(b) && b.last_used >= s.settled_until; })) {
      settle(lk, now + ANSWER_LIMIT);
      continue;
    }
    give_back(c, due_now);
  }
}

void start_giver(Spares& s) {
  if (!s.giver_started) {
    s.giver_started = true;
    std::thread(giver).detach();
  }
}

// With the connection's mutex held: binds what it can of `syms` (none of
// them bound yet, no two alike) to the highest run of free keycodes, in one
// change, so that a text's next characters cost one keymap change together.
void bind_ahead(x11::CachedDisplay& c, std::vector<KeySym> syms) {
  auto d = c.get();
  if (!d || syms.size() < 2) {
    return;
  }
  Spares& s = spares_for(c);
  auto keymap = read_keymap(*d);
  if (!keymap) {
    return;
  }
  int top = keymap->max;
  while (top >= keymap->min && !keymap->unbound(top)) {
    --top;
  }
  int first = top;
  while (first > keymap->min && keymap->unbound(first - 1) && top - first + 1 < static_cast<int>(syms.size())) {
    --first;
  }
  if (top < keymap->min || top - first + 1 < 2) {
    return;
  }
  syms.resize(static_cast<std::size_t>(top - first + 1));
  x11::ErrorTrap trap(*d);
  set_keysyms(*d, static_cast<KeyCode>(first), syms);
  if (!trap.check("binding spare keycodes")) {
    return;
  }
  const auto now = Clock::now();
  for (std::size_t i = 0; i < syms.size(); ++i) {
    s.bound.push_back(Binding{static_cast<KeyCode>(first + static_cast<int>(i)), syms[i], now});
  }
  start_giver(s);
}

// With the connection's mutex held (in `lk`): a keycode that gives `sym`,
// bound to a spare one when `spare_only` or when no key gives it at its
// first level. Waits (the mutex released) while every spare keycode is held
// for a recent event.
rt::Result<KeyCode> keycode_for(std::unique_lock<std::mutex>& lk, x11::CachedDisplay& c, KeySym sym, bool spare_only) {
  for (;;) {
    auto d = c.get();
    if (!d) {
      return std::move(d).error();
    }
    Spares& s = spares_for(c);
    auto keymap = read_keymap(*d);
    if (!keymap) {
      return std::move(keymap).error();
    }
    // Someone else (setxkbmap, another client) may have replaced a binding.
    std::erase_if(s.bound, [&](const Binding& b) { return keymap->at(b.keycode, 0) != b.sym; });
    auto mine = std::find_if(s.bound.begin(), s.bound.end(), [&](const Binding& b) { return b.sym == sym; });
    if (mine != s.bound.end()) {
      return mine->keycode;
    }
    if (!spare_only) {
      for (int kc = keymap->min; kc <= keymap->max; ++kc) {
        if (keymap->at(kc, 0) == sym) {
          return static_cast<KeyCode>(kc);
        }
      }
    }
    KeyCode kc = 0;
    for (int k = keymap->max; k >= keymap->min && kc == 0; --k) {
      if (keymap->unbound(k)) {
        kc = static_cast<KeyCode>(k);
      }
    }
    if (kc == 0 && s.bound.empty()) {
      return rt::Error(fmt::format("no spare keycode for keysym 0x{:x}", sym));
    }
    if (kc == 0) {
      // All spare keycodes are ours: the one used longest ago is taken over
      // once clients have had their time with it.
      auto oldest = std::min_element(s.bound.begin(), s.bound.end(),
                                     [](const Binding& a, const Binding& b) { return a.last_used < b.last_used; });
      const auto due = oldest->last_used + SPARE_HOLD;
      if (Clock::now() < due) {
        s.changed.wait_until(lk, due);
        continue;
      }
      if (oldest->last_used >= s.settled_until) {
        settle(lk, Clock::now() + ANSWER_LIMIT);
        continue;
      }
      kc = oldest->keycode;
      s.bound.erase(oldest);
    }
    x11::ErrorTrap trap(*d);
    set_keysym(*d, kc, sym);
    if (auto st = trap.check("binding a spare keycode"); !st) {
      return std::move(st).error();
    }
    s.bound.push_back(Binding{kc, sym, Clock::now()});
    start_giver(s);
    return kc;
  }
}

// One press and release of the key that gives `sym`.
rt::Result<void> tap_keysym(KeySym sym, bool spare_only) {
  auto& c = x11::input_connection();
  std::unique_lock lk(c.mutex());
  auto kc = keycode_for(lk, c, sym, spare_only);
  if (!kc) {
    return std::move(kc).error();
  }
  auto d = c.get();
  if (!d) {
    return std::move(d).error();
  }
  x11::ErrorTrap trap(*d);
  XTestFakeKeyEvent(*d, *kc, True, CurrentTime);
  XTestFakeKeyEvent(*d, *kc, False, CurrentTime);
  auto st = trap.check("a key event");
  Spares& s = spares_for(c);
  for (Binding& b : s.bound) {
    if (b.keycode == *kc) {
      b.last_used = Clock::now();  // the event is in the server now
    }
  }
  s.changed.notify_all();
  return st;
}

// One press and release of a layout key, with its level's modifiers around it.
rt::Result<void> tap_layout_key(const LayoutKey& k) {
  std::vector<std::uint16_t> held;
  if (k.shift) {
    held.push_back(keycode::SHIFT);
  }
  if (k.level3) {
    held.push_back(keycode::LEVEL3_SHIFT);
  }
  rt::Result<void> result;
  auto post = [&](std::uint16_t code, bool down) {
    if (auto st = post_key(code, down); !st && result) {
      result = std::move(st);
    }
  };
  for (auto code : held) {
    post(code, true);
  }
  post(k.code, true);
  post(k.code, false);
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    post(*it, false);
  }
  return result;
}

rt::Result<void> tap_code(std::uint16_t code) { return tap_layout_key(LayoutKey{code, false, false}); }

// The layout, less the characters we have bound to spare keycodes: a spare
// keycode can be a key of the layout that has no symbol here (the JIS keys
// on a US map), and such a binding may be taken over or given back while
// the text is typed, so its characters always go through tap_keysym.
LayoutMap layout_without_spares() {
  LayoutMap layout = layout_map();
  auto& c = x11::input_connection();
  std::lock_guard lk(c.mutex());
  for (const Binding& b : spares_for(c).bound) {
    if (b.sym < 0x100) {
      layout.erase(static_cast<char32_t>(b.sym));
    } else if ((b.sym & 0xFF000000) == 0x01000000) {
      layout.erase(static_cast<char32_t>(b.sym & 0x00FFFFFF));
    }
  }
  return layout;
}

// Before a character that needs a spare keycode and has none bound: the
// next ones of the text that need one too, bound together.
void bind_ahead_of(std::u32string_view rest, const LayoutMap& layout) {
  constexpr std::size_t AHEAD = 32;
  auto& c = x11::input_connection();
  std::lock_guard lk(c.mutex());
  Spares& s = spares_for(c);
  auto bound = [&](KeySym sym) {
    return std::any_of(s.bound.begin(), s.bound.end(), [&](const Binding& b) { return b.sym == sym; });
  };
  if (rest.empty() || bound(keysym_for(rest[0]))) {
    return;
  }
  std::vector<KeySym> syms;
  for (char32_t ch : rest) {
    if (syms.size() == AHEAD) {
      break;
    }
    if (ch == U'\r' || ch == U'\n' || ch == U'\t' || layout.contains(ch)) {
      continue;
    }
    const KeySym sym = keysym_for(ch);
    if (!bound(sym) && std::find(syms.begin(), syms.end(), sym) == syms.end()) {
      syms.push_back(sym);
    }
  }
  bind_ahead(c, std::move(syms));
}

constexpr std::uint16_t RETURN_KEY = 0x24;
constexpr std::uint16_t TAB_KEY = 0x30;

}  // namespace

rt::Result<void> post_text(std::u32string_view text, const std::function<bool()>& stop) {
  // The layout of this moment (a macro's step sees a layout switched before it).
  const LayoutMap layout = layout_without_spares();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t ch = text[i];
    if (stop && stop()) {
      return {};
    }
    rt::Result<void> st;
    if (ch == U'\r') {
      continue;
    }
    if (ch == U'\n') {
      st = tap_code(RETURN_KEY);
    } else if (ch == U'\t') {
      st = tap_code(TAB_KEY);
    } else if (auto it = layout.find(ch); it != layout.end()) {
      st = tap_layout_key(it->second);
    } else {
      bind_ahead_of(text.substr(i), layout);
      st = tap_keysym(keysym_for(ch), true);
    }
    if (!st) {
      return st;
    }
  }
  return {};
}

rt::Result<void> post_media_key(MediaKey key) {
  KeySym sym = NoSymbol;
  switch (key) {
    case MediaKey::PlayPause:
      sym = XF86XK_AudioPlay;
      break;
    case MediaKey::Next:
      sym = XF86XK_AudioNext;
      break;
    case MediaKey::Previous:
      sym = XF86XK_AudioPrev;
      break;
    case MediaKey::Mute:
      sym = XF86XK_AudioMute;
      break;
    case MediaKey::VolumeUp:
      sym = XF86XK_AudioRaiseVolume;
      break;
    case MediaKey::VolumeDown:
      sym = XF86XK_AudioLowerVolume;
      break;
  }
  return tap_keysym(sym, false);
}

void release_typing_keys(std::chrono::milliseconds wait_at_most) {
  const auto latest = Clock::now() + wait_at_most;
  auto& c = x11::input_connection();
  std::unique_lock lk(c.mutex());
  Spares& s = spares();
  for (;;) {
    if (s.bound.empty()) {
      return;
    }
    auto newest = std::max_element(s.bound.begin(), s.bound.end(),
                                   [](const Binding& a, const Binding& b) { return a.last_used < b.last_used; });
    const auto due = std::min(newest->last_used + SPARE_HOLD, latest);
    if (Clock::now() >= due) {
      break;
    }
    s.changed.wait_until(lk, due);
  }
  auto newest = std::max_element(s.bound.begin(), s.bound.end(),
                                 [](const Binding& a, const Binding& b) { return a.last_used < b.last_used; });
  if (newest->last_used >= s.settled_until && Clock::now() < latest) {
    settle(lk, latest);
  }
  give_back(c, [](const Binding&) { return true; });
}

}  // namespace platform::x11
