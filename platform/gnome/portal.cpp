#include "platform/gnome/portal.h"

#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>

#include <fmt/format.h>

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
constexpr std::uint32_t DEVICES = 1 | 2;  // keyboard, pointer
constexpr std::uint32_t SOURCE_MONITOR = 1;
constexpr std::uint32_t SOURCE_VIRTUAL = 4;
constexpr std::uint32_t CURSOR_EMBEDDED = 2;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
// The user may take a while to answer the consent dialog.
constexpr auto ANSWER_WAIT = std::chrono::seconds(120);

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
  if (!path || !bus) {
    g_variant_unref(g_variant_ref_sink(args_without_options));
    g_variant_builder_clear(options);
    return rt::Error("the session bus");
  }
  SignalWait wait(*bus, nullptr, "org.freedesktop.portal.Request", "Response", *path);
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // The call's tuple: the leading arguments, then the options.
  GVariantBuilder tuple;
  g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
  GVariantIter it;
  VariantPtr lead(g_variant_ref_sink(args_without_options));
  g_variant_iter_init(&it, lead.get());
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    g_variant_builder_add_value(&tuple, child);
    g_variant_unref(child);
  }
  g_variant_builder_add_value(&tuple, g_variant_builder_end(options));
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

std::optional<std::string> read_token() {
  auto p = restore_token_path();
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

void keep_token(const std::string& token) {
  auto p = restore_token_path();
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

class PortalSession final : public RemoteSession {
 public:
  ~PortalSession() override {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    if (!session_.empty()) {
      (void)call({DESKTOP, session_, "org.freedesktop.portal.Session", "Close"}, nullptr, nullptr, 2000);
    }
  }

  rt::Result<void> open(const std::vector<StreamRequest>& requests) {
    GVariantBuilder o;
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&o, "{sv}", "session_handle_token", g_variant_new_string(next_token().c_str()));
    auto created = request(RD, "CreateSession", no_args(), &o, next_token());
    if (!created) {
      return std::move(created).error();
    }
    const gchar* handle = nullptr;
    if (!g_variant_lookup(created->results.get(), "session_handle", "&s", &handle) || handle == nullptr) {
      return rt::Error("the portal's session has no handle");
    }
    session_ = handle;

    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(DEVICES));
    g_variant_builder_add(&o, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
    if (auto t = read_token()) {
      g_variant_builder_add(&o, "{sv}", "restore_token", g_variant_new_string(t->c_str()));
    }
    if (auto r = request(RD, "SelectDevices", g_variant_new("(o)", session_.c_str()), &o, next_token()); !r) {
      return std::move(r).error();
    }
    if (!requests.empty()) {
      const bool is_virtual = requests.front().is_virtual;
      g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&o, "{sv}", "types", g_variant_new_uint32(is_virtual ? SOURCE_VIRTUAL : SOURCE_MONITOR));
      g_variant_builder_add(&o, "{sv}", "multiple", g_variant_new_boolean(requests.size() > 1));
      g_variant_builder_add(&o, "{sv}", "cursor_mode", g_variant_new_uint32(CURSOR_EMBEDDED));
      if (auto r = request(SC, "SelectSources", g_variant_new("(o)", session_.c_str()), &o, next_token()); !r) {
        return std::move(r).error();
      }
    }
    g_variant_builder_init(&o, G_VARIANT_TYPE_VARDICT);
    auto started = request(RD, "Start", g_variant_new("(os)", session_.c_str(), ""), &o, next_token());
    if (!started) {
      return std::move(started).error();
    }
    const gchar* token = nullptr;
    if (g_variant_lookup(started->results.get(), "restore_token", "&s", &token) && token != nullptr) {
      keep_token(token);
    }
    if (requests.empty()) {
      return {};
    }
    GVariant* list = g_variant_lookup_value(started->results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (list == nullptr) {
      return rt::Error("the portal started the session without streams");
    }
    VariantPtr owned(list);
    auto fds = call_with_fds({DESKTOP, PATH, SC, "OpenPipeWireRemote"},
                             g_variant_new("(o@a{sv})", session_.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                             "(h)");
    if (!fds) {
      return std::move(fds).error();
    }
    gint32 index = -1;
    g_variant_get(fds->value.get(), "(h)", &index);
    GError* e = nullptr;
    fd_ = fds->fds ? g_unix_fd_list_get(fds->fds.get(), index, &e) : -1;
    if (fd_ < 0) {
      return gerror("the portal's PipeWire remote", e);
    }
    GVariantIter it;
    g_variant_iter_init(&it, list);
    guint32 node = 0;
    GVariant* props = nullptr;
    std::size_t i = 0;
    while (g_variant_iter_next(&it, "(u@a{sv})", &node, &props)) {
      VariantPtr p(props);
      CastStream s;
      s.path = std::to_string(node);
      s.node = node;
      s.connector = i < requests.size() ? requests[i].connector : std::string();
      // Every picture stream gets its own copy of the remote.
      s.pipewire_fd = fd_;
      streams_.push_back(std::move(s));
      ++i;
    }
    return {};
  }

  const std::vector<CastStream>& streams() const override { return streams_; }

  rt::Result<void> pointer_absolute(const CastStream& s, double x, double y) override {
    return notify("NotifyPointerMotionAbsolute", g_variant_new("(o@a{sv}udd)", session_.c_str(), empty(), s.node, x, y));
  }
  rt::Result<void> pointer_relative(double dx, double dy) override {
    return notify("NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", session_.c_str(), empty(), dx, dy));
  }
  rt::Result<void> button(int evdev_button, bool down) override {
    return notify("NotifyPointerButton",
                  g_variant_new("(o@a{sv}iu)", session_.c_str(), empty(), evdev_button, guint32(down ? 1 : 0)));
  }
  rt::Result<void> axis_discrete(unsigned axis, int steps) override {
    return notify("NotifyPointerAxisDiscrete", g_variant_new("(o@a{sv}ui)", session_.c_str(), empty(), axis, steps));
  }
  rt::Result<void> keycode(std::uint32_t evdev_code, bool down) override {
    return notify("NotifyKeyboardKeycode",
                  g_variant_new("(o@a{sv}iu)", session_.c_str(), empty(), gint32(evdev_code), guint32(down ? 1 : 0)));
  }
  rt::Result<void> keysym(std::uint32_t sym, bool down) override {
    return notify("NotifyKeyboardKeysym",
                  g_variant_new("(o@a{sv}iu)", session_.c_str(), empty(), gint32(sym), guint32(down ? 1 : 0)));
  }
  const char* kind() const override { return "portal"; }

 private:
  static GVariant* empty() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }
  rt::Result<void> notify(const char* method, GVariant* args) {
    auto r = call({DESKTOP, PATH, RD, method}, args, nullptr, 2000);
    if (!r) {
      return std::move(r).error();
    }
    return {};
  }

  std::string session_;
  int fd_ = -1;
  std::vector<CastStream> streams_;
};

}  // namespace

std::optional<std::filesystem::path> restore_token_path() {
  auto base = app_support_dir();
  if (!base) {
    return std::nullopt;
  }
  return *base / "Quillmar" / "portal-restore-token";
}

bool portal_present() {
  if (!name_has_owner(DESKTOP)) {
    return false;
  }
  return property(DESKTOP, PATH, RD, "version").ok();
}

rt::Result<std::unique_ptr<RemoteSession>> open_portal_session(const std::vector<StreamRequest>& streams) {
  auto s = std::make_unique<PortalSession>();
  if (auto r = s->open(streams); !r) {
    return std::move(r).error().context("a remote-desktop session of the desktop portal");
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
    why = s.error().chain();
  } else {
    why = "the compositor's remote-desktop and screen-cast interfaces are not on the session bus";
  }
  if (!portal_present()) {
    return rt::Error(why + "; no desktop portal either");
  }
  backend_note(fmt::format("gnome-wayland: using the desktop portal: {}", why));
  return open_portal_session(streams);
}

}  // namespace platform::gnome
