/*
 * Opens sessions for screen pictures and input through the desktop portal over D-Bus, and picks
 * between that and the compositor's own interfaces. open_remote_session tries the compositor
 * first, then open_portal_session checks the wish against the cached offer and lets
 * PortalSession::open run the portal's steps in their fixed order: create, select devices and
 * sources, start, fetch the PipeWire descriptor. Those steps, apart from the last, go through
 * request(), which blocks until the portal's Response signal arrives. Afterwards input events go
 * out as plain calls through notify(). Restore tokens are read before the selection and replaced
 * after the start.
 */
#include "platform/gnome/portal.h"

#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/backend.h"
#include "platform/gnome/bus.h"
#include "platform/paths.h"
#include "rt/files.h"

namespace platform::gnome {

namespace {

constexpr const char* DESKTOP = "org.freedesktop.portal.Desktop";
constexpr const char* PATH = "/org/freedesktop/portal/desktop";
constexpr const char* RD = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* SC = "org.freedesktop.portal.ScreenCast";
// 1 | 2 = 3, the keyboard and pointer bits that a session with input both asks for and insists on.
constexpr std::uint32_t DEVICES = DEVICE_KEYBOARD | DEVICE_POINTER;
// The pointer is drawn into the pictures themselves, so nothing here has to paint it.
constexpr std::uint32_t CURSOR_EMBEDDED = 2;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
// The interface versions that take persist_mode and restore_token.
constexpr std::uint32_t SCREENCAST_PERSISTS = 4;
constexpr std::uint32_t REMOTE_DESKTOP_PERSISTS = 2;
// The user may take a while to answer the consent dialog.
constexpr auto ANSWER_WAIT = std::chrono::seconds(120);

// The process id and an atomic counter keep tokens apart between processes and threads:
// quillmar4242_0, then quillmar4242_1. The token becomes part of an object path, so it may hold
// only letters, digits and underscores.
std::string next_token() {
  static std::atomic<unsigned> n{0};
  return fmt::format("quillmar{}_{}", getpid(), n.fetch_add(1));
}

// Where the portal answers a request made with `token`.
rt::Result<std::string> request_path(const std::string& token) {
  auto bus = session_bus();
  if (!bus) {
    return std::move(bus).error();
  }
  std::string sender = g_dbus_connection_get_unique_name(*bus) + 1;  // without ':'
  // Object paths allow no dots. The bus name :1.52 becomes 1_52, and the answer to token
  // quillmar4242_0 is expected at /org/freedesktop/portal/desktop/request/1_52/quillmar4242_0.
  for (char& c : sender) {
    if (c == '.') {
      c = '_';
    }
  }
  return fmt::format("{}/request/{}/{}", PATH, sender, token);
}

struct Answer {
  VariantPtr results;  // a{sv}
};

// One portal request: the call and its Response signal.
rt::Result<Answer> request(const char* iface, const char* method, GVariant* args_without_options,
                           GVariantBuilder* options, const std::string& token) {
  auto path = request_path(token);
  auto bus = session_bus();
  // request() uses up the arguments and the options on every path, so they are released here too.
  // The arguments may still be floating, and sinking them first makes the unref free them.
  if (!path || !bus) {
    g_variant_unref(g_variant_ref_sink(args_without_options));
    g_variant_builder_clear(options);
    return rt::Error("the session bus");
  }
  // Listening starts before the call is sent, because the Response may arrive before the call's
  // own reply and would be missed otherwise.
  SignalWait wait(*bus, nullptr, "org.freedesktop.portal.Request", "Response", *path);
  // Makes the portal answer at the path computed above.
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The call's tuple: the leading arguments, then the options.
  GVariantBuilder tuple;
  // The options become the last member of the call's tuple: a lead of (o) gives (oa{sv}), (os)
  // gives (osa{sv}), and the empty tuple of no_args() gives (a{sv}).
  g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
  GVariantIter it;
  VariantPtr lead(g_variant_ref_sink(args_without_options));
  g_variant_iter_init(&it, lead.get());
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    g_variant_builder_add_value(&tuple, child);
    g_variant_unref(child);
  }
  g_variant_builder_add_value(&tuple, g_variant_builder_end(options));
  // This reply says no more than that the request was accepted; the outcome comes with the signal.
  auto r = call({DESKTOP, PATH, iface, method}, g_variant_builder_end(&tuple), "(o)");
  if (!r) {
    return std::move(r).error();
  }
  auto got = wait.wait(std::chrono::duration_cast<std::chrono::milliseconds>(ANSWER_WAIT));
  if (!got) {
    return rt::errorf("{}.{}: no answer within {}s", iface, method, ANSWER_WAIT.count());
  }
  guint32 response = 2;
  GVariant* results = nullptr;
  g_variant_get(got->get(), "(u@a{sv})", &response, &results);
  // Takes ownership of the results before the response is looked at, so the error returns below
  // release them as well.
  Answer a{VariantPtr(results)};
  if (response == 1) {
    return rt::errorf("{}.{}: the user said no", iface, method);
  }
  if (response != 0) {
    return rt::errorf("{}.{}: the portal ended the request (response {})", iface, method, response);
  }
  return a;
}

GVariant* no_args() { return g_variant_new("()"); }

using TokenPath = std::optional<std::filesystem::path> (*)();

// A missing, empty, oversized or blank file counts as no token, and the request then goes out
// without one. The trimming removes the newline that keep_token adds.
std::optional<std::string> read_token(TokenPath where) {
  auto p = where();
  if (!p) {
    return std::nullopt;
  }
  auto text = rt::read_file(*p, 4096);
  if (!text || text->empty() || text->size() > 4096) {
    return std::nullopt;
  }
  std::string t = *text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) {
    t.pop_back();
  }
  return t.empty() ? std::nullopt : std::optional(t);
}

// Failing to store the token is logged and does not fail the session, which is already running. An
// error from creating the folder is ignored here because the write after it then fails and is
// reported.
void keep_token(TokenPath where, const std::string& token) {
  auto p = where();
  if (!p) {
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(p->parent_path(), ec);
  ::chmod(p->parent_path().c_str(), 0700);
  if (auto r = rt::write_file_atomic(*p, token + "\n", 0600); !r) {
    backend_note(fmt::format("portal: the restore token could not be kept: {}", r.error().chain()));
  }
}

// Matches single bits, so a combined mask such as 3 gives "unknown"; describe() therefore asks bit
// by bit.
const char* source_name(std::uint32_t type) {
  switch (type) {
    case SOURCE_MONITOR: return "monitor";
    case SOURCE_WINDOW: return "window";
    case SOURCE_VIRTUAL: return "virtual";
  }
  return "unknown";
}

// Gives 0 for a property that is missing or has another type. read_offer takes a version of 0 as
// an absent interface and does not ask for its types.
std::uint32_t uint_property(const char* iface, const char* name) {
  auto v = property(DESKTOP, PATH, iface, name);
  if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT32)) {
    return 0;
  }
  return g_variant_get_uint32(v->get());
}

PortalOffer read_offer() {
  PortalOffer o;
  if (!name_has_owner(DESKTOP)) {
    return o;
  }
  o.screencast_version = uint_property(SC, "version");
  o.remote_desktop_version = uint_property(RD, "version");
  o.present = o.screencast_version > 0 || o.remote_desktop_version > 0;
  if (o.screencast_version > 0) {
    o.source_types = uint_property(SC, "AvailableSourceTypes");
  }
  if (o.remote_desktop_version > 0) {
    o.device_types = uint_property(RD, "AvailableDeviceTypes");
  }
  return o;
}

// One portal session and what belongs to it: the handle, the PipeWire descriptor and the streams.
// session_ is set as soon as the portal names it, so the destructor also closes a session whose
// open() failed halfway.
class PortalSession final : public RemoteSession {
 public:
  explicit PortalSession(PortalUse use) : use_(use) {}
  ~PortalSession() override {
    // The CastStreams carry the number of this descriptor without owning it, so it is valid for
    // them no longer than the session lives.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!session_.empty()) {
      (void)call({DESKTOP, session_, "org.freedesktop.portal.Session", "Close"}, nullptr, nullptr, 2000);
    }
  }

  rt::Result<void> open(const std::vector<StreamRequest>& requests) {
    const PortalOffer& offer = portal_offer();
    // PicturesAndInput with no requests gives input without pictures: devices are selected,
    // sources are not, and open() ends after the device check.
    const bool input = use_ != PortalUse::Pictures;
    const bool pictures = use_ != PortalUse::Input && !requests.empty();
    // A remote-desktop session drives the sources it was given; a screen
    // cast alone is its own session.
    const char* owner = input ? RD : SC;
    GVariantBuilder o;
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    // Two tokens are needed here: this one names the session, the one passed to request() names
    // the single request.
    g_variant_builder_add(&o, "{sv}", "session_handle_token", g_variant_new_string(next_token().c_str()));
    auto created = request(owner, "CreateSession", no_args(), &o, next_token());
    if (!created) {
      return std::move(created).error();
    }
    const gchar* handle = nullptr;
    if (!g_variant_lookup(created->results.get(), "session_handle", "&s", &handle) || handle == nullptr) {
      return rt::Error("the portal's session has no handle");
    }
    // The "&s" lookup borrows the text from the results, so the handle is copied to outlive them.
    session_ = handle;

    // Where the portal keeps a grant, the token of the last one goes with
    // the request that carries it: the devices of a remote-desktop session,
    // the sources of a screen cast (a remote-desktop session's sources take
    // none: the portal refuses them).
    const TokenPath token_path = input ? restore_token_path : screencast_token_path;
    const bool persists = input ? offer.remote_desktop_version >= REMOTE_DESKTOP_PERSISTS
                                : offer.screencast_version >= SCREENCAST_PERSISTS;
    auto add_persistence = [&](GVariantBuilder* b) {
      if (!persists) {
        return;
      }
      // Sent even when no token is stored yet, since it is what makes the portal hand one out at
      // Start.
      g_variant_builder_add(b, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
      if (auto t = read_token(token_path)) {
        g_variant_builder_add(b, "{sv}", "restore_token", g_variant_new_string(t->c_str()));
      }
    };
    if (input) {
      // request() has consumed the builder, so it is set up afresh before each further use.
      g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(DEVICES));
      add_persistence(&o);
      if (auto r = request(RD, "SelectDevices", g_variant_new("(o)", session_.c_str()), &o, next_token()); !r) {
        return std::move(r).error();
      }
    }
    // The first request decides the source type for the whole session, as it does for the check in
    // open_portal_session.
    const std::uint32_t source = !requests.empty() && requests.front().is_virtual ? SOURCE_VIRTUAL : SOURCE_MONITOR;
    if (pictures) {
      g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(source));
      g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(requests.size() > 1));
      g_variant_builder_add(&o, "{sv}", "cursor_mode", g_variant_new_uint32(CURSOR_EMBEDDED));
      if (!input) {
        add_persistence(&o);
      }
      if (auto r = request(SC, "SelectSources", g_variant_new("(o)", session_.c_str()), &o, next_token()); !r) {
        return std::move(r).error();
      }
    }
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    auto started = request(owner, "Start", g_variant_new("(os)", session_.c_str(), ""), &o, next_token());
    if (!started) {
      return std::move(started).error();
    }
    const gchar* token = nullptr;
    // Restore tokens are good for one use, so the new one replaces the one just spent. It is kept
    // before the checks below and so survives their errors.
    if (g_variant_lookup(started->results.get(), "restore_token", "&s", &token) && token != nullptr) {
      keep_token(token_path, token);
    }
    if (input) {
      // An answer without "devices" leaves this default and passes. Otherwise both bits must be
      // there: 1 (keyboard alone) gives 1 & 3 = 1 and is refused, 7 (with a touchscreen) gives 3
      // and passes.
      guint32 devices = DEVICES;
      (void)g_variant_lookup(started->results.get(), "devices", "u", &devices);
      if ((devices & DEVICES) != DEVICES) {
        return rt::errorf("the portal granted devices {} instead of a keyboard and a pointer", devices);
      }
    }
    if (!pictures) {
      return {};
    }
    GVariant* list = g_variant_lookup_value(started->results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (list == nullptr) {
      return rt::Error("the portal started the session without streams");
    }
    VariantPtr owned(list);
    GVariantIter it;
    g_variant_iter_init(&it, list);
    guint32 node = 0;
    GVariant* props = nullptr;
    std::size_t i = 0;
    while (g_variant_iter_next(&it, "(u@a{sv})", &node, &props)) {
      // The iterator hands out a new reference on every turn, and this releases it on the error
      // return as well.
      VariantPtr p(props);
      // A portal may give another kind of source than asked (KDE's streams
      // its monitors for any type): its picture is not the one wanted, and
      // waiting for it to take the wanted size would wait in vain.
      guint32 kind = source;
      // A stream that does not state its type keeps the default and is taken as the kind asked
      // for.
      if (g_variant_lookup(props, "source_type", "u", &kind) && kind != source) {
        return rt::errorf("the portal gave a {} stream for a {} source", source_name(kind), source_name(source));
      }
      CastStream s;
      s.path = std::to_string(node);
      s.node = node;
      // Streams are matched to requests by their order; one beyond the last request gets an empty
      // connector name.
      s.connector = i < requests.size() ? requests[i].connector : std::string();
      gint32 a = 0;
      gint32 b = 0;
      // A size that is absent or not positive leaves the fields at their defaults. A position has
      // no such test, since a monitor may lie at zero or at negative coordinates.
      if (g_variant_lookup(props, "size", "(ii)", &a, &b) && a > 0 && b > 0) {
        s.width = static_cast<std::uint32_t>(a);
        s.height = static_cast<std::uint32_t>(b);
      }
      if (g_variant_lookup(props, "position", "(ii)", &a, &b)) {
        s.position = std::pair{a, b};
      }
      streams_.push_back(std::move(s));
      ++i;
    }
    if (streams_.empty()) {
      return rt::Error("the portal started the session with no stream");
    }
    auto fds = call_with_fds({DESKTOP, PATH, SC, "OpenPipeWireRemote"},
                             g_variant_new("(o@a{sv})", session_.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                             "(h)");
    if (!fds) {
      return std::move(fds).error();
    }
    gint32 index = -1;
    g_variant_get(fds->value.get(), "(h)", &index);
    GError* e = nullptr;
    // The reply holds an index into the list of descriptors passed along, not a descriptor.
    // g_unix_fd_list_get duplicates the entry, so fd_ is this session's own and has to be closed
    // by it.
    fd_ = fds->fds ? g_unix_fd_list_get(fds->fds.get(), index, &e) : -1;
    if (fd_ < 0) {
      return gerror("the portal's PipeWire remote", e);
    }
    for (auto& s : streams_) {
      // Every picture stream gets its own copy of the remote.
      s.pipewire_fd = fd_;
    }
    return {};
  }

  const std::vector<CastStream>& streams() const override { return streams_; }

  rt::Result<void> pointer_absolute(const CastStream& s, double x, double y) override {
    // The node number tells the portal which stream's picture the coordinates belong to.
    return notify("NotifyPointerMotionAbsolute", [&] {
      return g_variant_new("(o@a{sv}udd)", session_.c_str(), empty(), s.node, x, y);
    });
  }
  rt::Result<void> pointer_relative(double dx, double dy) override {
    return notify("NotifyPointerMotion", [&] { return g_variant_new("(o@a{sv}dd)", session_.c_str(), empty(), dx, dy); });
  }
  rt::Result<void> button(int evdev_button, bool down) override {
    return notify("NotifyPointerButton", [&] {
      return g_variant_new("(o@a{sv}iu)", session_.c_str(), empty(), evdev_button, guint32(down ? 1 : 0));
    });
  }
  rt::Result<void> axis_discrete(unsigned axis, int steps) override {
    return notify("NotifyPointerAxisDiscrete",
                  [&] { return g_variant_new("(o@a{sv}ui)", session_.c_str(), empty(), axis, steps); });
  }
  rt::Result<void> keycode(std::uint32_t evdev_code, bool down) override {
    return notify("NotifyKeyboardKeycode", [&] {
      return g_variant_new("(o@a{sv}iu)", session_.c_str(), empty(), gint32(evdev_code), guint32(down ? 1 : 0));
    });
  }
  rt::Result<void> keysym(std::uint32_t sym, bool down) override {
    return notify("NotifyKeyboardKeysym", [&] {
      return g_variant_new("(o@a{sv}iu)", session_.c_str(), empty(), gint32(sym), guint32(down ? 1 : 0));
    });
  }
  const char* kind() const override { return "portal"; }

 private:
  // Builds a new floating value for each call, because the tuple it is put into takes it over.
  static GVariant* empty() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }
  // Sends one input event as a direct call, with no Response to wait for. The arguments come as a
  // function that runs after the check, so a session without input builds no variant that nobody
  // would release.
  template <typename Args>
  rt::Result<void> notify(const char* method, Args args) {
    if (use_ == PortalUse::Pictures) {
      return rt::errorf("{}: this portal session casts the screen only, it takes no input", method);
    }
    auto r = call({DESKTOP, PATH, RD, method}, args(), nullptr, 2000);
    if (!r) {
      return std::move(r).error();
    }
    return {};
  }

  PortalUse use_;
  std::string session_;
  int fd_ = -1;
  std::vector<CastStream> streams_;
};

// Without a base folder there is no path; read_token and keep_token then do nothing, and sessions
// open without a stored grant.
std::optional<std::filesystem::path> config_file(const char* name) {
  auto base = app_support_dir();
  if (!base) {
    return std::nullopt;
  }
  return *base / "Quillmar" / name;
}

}  // namespace

std::string PortalOffer::describe() const {
  if (!present) {
    return "no desktop portal";
  }
  std::vector<std::string> kinds;
  for (std::uint32_t t : {SOURCE_MONITOR, SOURCE_WINDOW, SOURCE_VIRTUAL}) {
    if ((source_types & t) != 0) {
      kinds.emplace_back(source_name(t));
    }
  }
  std::vector<std::string> devices;
  if ((device_types & DEVICE_KEYBOARD) != 0) {
    devices.emplace_back("keyboard");
  }
  if ((device_types & DEVICE_POINTER) != 0) {
    devices.emplace_back("pointer");
  }
  if ((device_types & DEVICE_TOUCHSCREEN) != 0) {
    devices.emplace_back("touchscreen");
  }
  // Source types 3 and device types 3 give "screen casts of monitor, window (AvailableSourceTypes
  // 3), no virtual source; input: keyboard, pointer (AvailableDeviceTypes 3)". Bits without a name
  // here show up in the numbers alone.
  return fmt::format("screen casts of {} (AvailableSourceTypes {}){}; input: {} (AvailableDeviceTypes {})",
                     kinds.empty() ? "nothing" : fmt::format("{}", fmt::join(kinds, ", ")), source_types,
                     virtual_source() ? "" : ", no virtual source",
                     devices.empty() ? "none" : fmt::format("{}", fmt::join(devices, ", ")), device_types);
}

// The answer holds for the life of the process, an absent portal included.
const PortalOffer& portal_offer() {
  // A function-local static: read once, by whichever thread asks first.
  static const PortalOffer offer = read_offer();
  return offer;
}

bool portal_present() { return portal_offer().present; }

std::optional<std::filesystem::path> restore_token_path() { return config_file("portal-restore-token"); }
std::optional<std::filesystem::path> screencast_token_path() { return config_file("portal-screencast-token"); }

rt::Result<std::unique_ptr<RemoteSession>> open_portal_session(const std::vector<StreamRequest>& streams,
                                                               PortalUse use) {
  const PortalOffer& offer = portal_offer();
  // Checked before anything is sent, so the user gets no consent dialog for a session that could
  // not serve its purpose.
  if (use != PortalUse::Pictures && !offer.input()) {
    return rt::errorf("the desktop portal offers no pointer and keyboard ({})", offer.describe());
  }
  if (use != PortalUse::Input && !streams.empty()) {
    const bool wants_virtual = streams.front().is_virtual;
    if (wants_virtual ? !offer.virtual_source() : !offer.monitor_source()) {
      return rt::errorf("the desktop portal offers no {} source ({})", wants_virtual ? "virtual" : "monitor",
                        offer.describe());
    }
  }
  auto s = std::make_unique<PortalSession>(use);
  // On an error the session object is destroyed on return, which closes what the portal had
  // already opened.
  if (auto r = s->open(streams); !r) {
    return std::move(r).error().context(use == PortalUse::Pictures ? "a screen cast of the desktop portal"
                                                                    : "a remote-desktop session of the desktop portal");
  }
  return std::unique_ptr<RemoteSession>(std::move(s));
}

rt::Result<std::unique_ptr<RemoteSession>> open_remote_session(const std::vector<StreamRequest>& streams) {
  std::string why;
  if (mutter_present()) {
    auto s = open_mutter_session(streams);
    if (s) {
      return s;
    }
    // The reason is carried on, so that it ends up in the final error or in the log line about
    // using the portal.
    why = s.error().chain();
  } else {
    why = "the compositor's remote-desktop and screen-cast interfaces are not on the session bus";
  }
  if (!portal_present()) {
    return rt::Error(why + "; no desktop portal either");
  }
  backend_note(fmt::format("gnome-wayland: using the desktop portal: {}", why));
  // Pictures without input where the portal offers none: a display to look at.
  const PortalUse use = portal_offer().input() ? PortalUse::PicturesAndInput
                        : streams.empty()      ? PortalUse::Input
                                               : PortalUse::Pictures;
  return open_portal_session(streams, use);
}

}  // namespace platform::gnome
