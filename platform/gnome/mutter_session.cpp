/*
 * Opens a remote-desktop session on the session bus, ties a screen cast to it and turns input
 * calls into D-Bus calls on that session. Opening runs in a fixed order: create both sessions,
 * record the streams, subscribe to their signals, start, then collect the PipeWire nodes. Input
 * later goes to the session path stored at the first step, and the destructor stops that same
 * path.
 */
#include "platform/gnome/mutter_session.h"

#include <fmt/format.h>

#include "platform/gnome/bus.h"

namespace platform::gnome {

namespace {

// RD and SC serve twice in the calls below: as the bus name and as the interface that creates
// sessions.
constexpr const char* RD = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* RD_SESSION = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* SC = "org.gnome.Mutter.ScreenCast";
constexpr const char* SC_SESSION = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* SC_STREAM = "org.gnome.Mutter.ScreenCast.Stream";
// The compositor names a stream's node this long after the session starts.
constexpr auto NODE_WAIT = std::chrono::seconds(5);
// Pictures carry the cursor drawn in.
constexpr std::uint32_t CURSOR_EMBEDDED = 1;

// "&o" lends a pointer into the variant, so the path is copied out while v still holds it.
std::string object_path(const VariantPtr& v) {
  const gchar* p = nullptr;
  g_variant_get(v.get(), "(&o)", &p);
  return p != nullptr ? p : "";
}

// Returns a floating variant that the enclosing g_variant_new takes over, so each request builds
// its own.
GVariant* cursor_options() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "cursor-mode", g_variant_new_uint32(CURSOR_EMBEDDED));
  return g_variant_builder_end(&b);
}

class MutterSession final : public RemoteSession {
 public:
  ~MutterSession() override {
    // An empty path means no session was created. Otherwise this also ends one whose opening
    // failed halfway.
    if (!path_.empty()) {
      // Stopping the remote-desktop session stops its screen cast too.
      (void)call({RD, path_, RD_SESSION, "Stop"}, nullptr, nullptr, 2000);
    }
  }

  rt::Result<void> open(const std::vector<StreamRequest>& requests) {
    auto made = call({RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession"}, nullptr, "(o)");
    if (!made) {
      return std::move(made).error();
    }
    path_ = object_path(*made);
    auto id = property(RD, path_, RD_SESSION, "SessionId");
    if (!id) {
      return std::move(id).error();
    }
    // The session id binds the cast to the remote-desktop session, so starting and stopping that
    // one covers both.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "remote-desktop-session-id", g_variant_ref(id->get()));
    auto cast = call({SC, "/org/gnome/Mutter/ScreenCast", SC, "CreateSession"},
                     g_variant_new("(@a{sv})", g_variant_builder_end(&b)), "(o)");
    if (!cast) {
      return std::move(cast).error();
    }
    const std::string cast_path = object_path(*cast);
    for (const auto& r : requests) {
      auto st = r.is_virtual ? call({SC, cast_path, SC_SESSION, "RecordVirtual"},
                                    g_variant_new("(@a{sv})", cursor_options()), "(o)")
                             : call({SC, cast_path, SC_SESSION, "RecordMonitor"},
                                    g_variant_new("(s@a{sv})", r.connector.c_str(), cursor_options()), "(o)");
      if (!st) {
        return std::move(st).error().context(r.is_virtual ? "recording a virtual monitor"
                                                          : "recording monitor " + r.connector);
      }
      // Streams keep the order of the requests: streams()[1] answers requests[1].
      CastStream s;
      s.path = object_path(*st);
      s.connector = r.connector;
      streams_.push_back(std::move(s));
    }
    auto bus = session_bus();
    if (!bus) {
      return std::move(bus).error();
    }
    // Subscribed before Start: the node is named once, right after it.
    std::vector<std::unique_ptr<SignalWait>> waits;
    // waits[i] belongs to streams_[i]; the loop after Start relies on the shared index.
    for (const auto& s : streams_) {
      waits.push_back(std::make_unique<SignalWait>(*bus, nullptr, SC_STREAM, "PipeWireStreamAdded", s.path));
    }
    if (auto st = call({RD, path_, RD_SESSION, "Start"}, nullptr); !st) {
      return std::move(st).error();
    }
    started_ = true;
    // The streams are waited for in turn, each with the full limit: with two, the second may still
    // get 5 s after the first used almost all of its own.
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      auto params = waits[i]->wait(std::chrono::duration_cast<std::chrono::milliseconds>(NODE_WAIT));
      if (!params) {
        return rt::errorf("the compositor named no PipeWire node for stream {} within {}s", streams_[i].path,
                          NODE_WAIT.count());
      }
      g_variant_get(params->get(), "(u)", &streams_[i].node);
    }
    return {};
  }

  const std::vector<CastStream>& streams() const override { return streams_; }

  // The stream's path goes along with x and y, so s should come from this session's streams().
  rt::Result<void> pointer_absolute(const CastStream& s, double x, double y) override {
    return notify("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", s.path.c_str(), x, y));
  }
  rt::Result<void> pointer_relative(double dx, double dy) override {
    return notify("NotifyPointerMotionRelative", g_variant_new("(dd)", dx, dy));
  }
  rt::Result<void> button(int evdev_button, bool down) override {
    return notify("NotifyPointerButton", g_variant_new("(ib)", evdev_button, gboolean(down)));
  }
  rt::Result<void> axis_discrete(unsigned axis, int steps) override {
    return notify("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
  }
  // Takes the evdev code without the XKB offset: XKB keycode 38 has to arrive here as 30.
  rt::Result<void> keycode(std::uint32_t evdev_code, bool down) override {
    return notify("NotifyKeyboardKeycode", g_variant_new("(ub)", evdev_code, gboolean(down)));
  }
  rt::Result<void> keysym(std::uint32_t sym, bool down) override {
    return notify("NotifyKeyboardKeysym", g_variant_new("(ub)", sym, gboolean(down)));
  }
  const char* kind() const override { return "mutter"; }

 private:
  // Input methods all pass through here; the reply is dropped and just an error is handed back.
  rt::Result<void> notify(const char* method, GVariant* args) {
    auto r = call({RD, path_, RD_SESSION, method}, args, nullptr, 2000);
    if (!r) {
      return std::move(r).error();
    }
    return {};
  }

  std::string path_;
  bool started_ = false;
  std::vector<CastStream> streams_;
};

}  // namespace

// On failure the half-opened object dies on return, and its destructor stops whatever session was
// already created.
rt::Result<std::unique_ptr<RemoteSession>> open_mutter_session(const std::vector<StreamRequest>& streams) {
  auto s = std::make_unique<MutterSession>();
  if (auto r = s->open(streams); !r) {
    return std::move(r).error().context("a remote-desktop session of the compositor");
  }
  return std::unique_ptr<RemoteSession>(std::move(s));
}

// One interface alone is not enough, since opening creates a session on each.
bool mutter_present() { return name_has_owner(RD) && name_has_owner(SC); }

}  // namespace platform::gnome
