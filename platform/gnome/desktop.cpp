#include "platform/gnome/desktop.h"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/backend.h"
#include "platform/gnome/bus.h"
#include "platform/gnome/portal.h"

namespace platform::gnome {

namespace {

// Negotiation makes the virtual monitor; the compositor lists it soon after.
constexpr auto FIRST_PICTURE_WAIT = std::chrono::seconds(5);
constexpr auto LISTED_WAIT = std::chrono::seconds(5);

bool is_ours(const ConfiguredMonitor& m, const std::optional<VirtualMonitor>& v) {
  return v && m.connector == v->connector;
}

bool is_cast(const ConfiguredMonitor& m, const std::optional<CastMonitor>& c) {
  return c && m.connector == c->monitor.connector;
}

constexpr std::uint32_t KEY_LEFTSHIFT_CODE = 42;
constexpr auto KEYBOARD_SETTLE = std::chrono::milliseconds(50);
constexpr const char* DISPLAY_CONFIG = "org.gnome.Mutter.DisplayConfig";
// The virtual monitor's name where nothing lists monitors (the portal alone).
constexpr const char* UNLISTED = "virtual";
// The name of the monitor the user picked in the portal's dialog.
constexpr const char* CAST = "portal";

}  // namespace

rt::Result<std::vector<ConfiguredMonitor>> Desktop::config() {
  auto r = read_display_config();
  const bool unlisted = virtual_ && virtual_->connector == UNLISTED;
  if (r) {
    return r;
  }
  if (!unlisted && !cast_) {
    if (portal_present() && !name_has_owner(DISPLAY_CONFIG)) {
      return rt::Error("the desktop portal has cast no monitor yet (the user picks one when the display is set up)");
    }
    return r;
  }
  // Only the portal: the monitors known are the ones it casts to us, the
  // user's pick first, then ours to the right of it.
  std::vector<ConfiguredMonitor> list;
  if (cast_) {
    list.push_back(cast_->monitor);
  }
  if (unlisted) {
    ConfiguredMonitor m;
    m.connector = UNLISTED;
    if (cast_) {
      m.x = cast_->monitor.x + static_cast<std::int32_t>(cast_->monitor.width);
      m.y = cast_->monitor.y;
    }
    m.width = virtual_->width;
    m.height = virtual_->height;
    m.refresh = virtual_->refresh;
    m.primary = !cast_;
    list.push_back(m);
  }
  return list;
}

Desktop& Desktop::get() {
  // Kept for the process's life, never destroyed: at exit the compositor ends
  // its sessions when this process leaves the bus, while stopping GStreamer
  // pipelines and calling the bus from static destructors, after the threads
  // they need are gone, crashes.
  static Desktop& d = *new Desktop();
  return d;
}

rt::Result<std::unique_ptr<RemoteSession>> Desktop::open_session(const std::vector<StreamRequest>& streams) {
  auto s = open_remote_session(streams);
  if (s) {
    // The compositor makes a session's keyboard on its first key and loses
    // the keys of the next few milliseconds while clients learn of it: a
    // Shift tap makes it now, so no real key is lost.
    (void)(*s)->keycode(KEY_LEFTSHIFT_CODE, true);
    (void)(*s)->keycode(KEY_LEFTSHIFT_CODE, false);
    std::this_thread::sleep_for(KEYBOARD_SETTLE);
  }
  return s;
}

rt::Result<std::vector<Monitor>> Desktop::monitors() {
  auto config = this->config();
  if (!config) {
    return std::move(config).error();
  }
  std::vector<Monitor> out;
  for (const auto& m : *config) {
    Monitor mon;
    mon.id = is_ours(m, virtual_) ? VIRTUAL_ID : is_cast(m, cast_) ? CAST_MONITOR_ID : connector_id(m.connector);
    mon.name = m.connector;
    mon.x = m.x;
    mon.y = m.y;
    mon.width = m.width;
    mon.height = m.height;
    mon.primary = m.primary;
    out.push_back(std::move(mon));
  }
  return out;
}

rt::Result<void> Desktop::ensure_desktop_session(const std::vector<ConfiguredMonitor>& config) {
  if (cast_) {
    // The portal's grant made the input session, where it offers input.
    if (session_) {
      return {};
    }
    return rt::errorf("the desktop portal gives no input here ({})", portal_offer().describe());
  }
  std::vector<std::string> connectors;
  for (const auto& m : config) {
    if (!is_ours(m, virtual_)) {
      connectors.push_back(m.connector);
    }
  }
  if (session_ && connectors == session_connectors_) {
    return {};
  }
  // The monitors changed: a session's streams are fixed once it started.
  mirrors_.clear();
  session_.reset();
  std::vector<StreamRequest> req;
  for (const auto& c : connectors) {
    req.push_back({false, c});
  }
  auto s = open_session(req);
  if (!s) {
    return std::move(s).error();
  }
  session_ = std::move(*s);
  session_connectors_ = std::move(connectors);
  return {};
}

rt::Result<RemoteSession*> Desktop::input_session() {
  if (session_) {
    return session_.get();
  }
  if (virtual_ && virtual_->connector == UNLISTED) {
    return virtual_->session.get();  // the portal's one consent covers it all
  }
  auto config = this->config();
  if (!config) {
    return std::move(config).error();
  }
  if (auto r = ensure_desktop_session(*config); !r) {
    return std::move(r).error();
  }
  return session_.get();
}

rt::Result<InputTarget> Desktop::target_at(double x, double y) {
  auto config = this->config();
  if (!config) {
    return std::move(config).error();
  }
  const ConfiguredMonitor* under = nullptr;
  double best = -1;
  for (const auto& m : *config) {
    const double dx = std::max({m.x - x, 0.0, x - (m.x + double(m.width) - 1)});
    const double dy = std::max({m.y - y, 0.0, y - (m.y + double(m.height) - 1)});
    const double d = dx * dx + dy * dy;
    // The monitor under the point, else the nearest: a point off the desktop
    // goes to its edge, as an X server confines the pointer.
    if (best < 0 || d < best) {
      best = d;
      under = &m;
    }
  }
  if (under == nullptr) {
    return rt::Error("the compositor lists no monitor");
  }
  auto local = [](double v, std::int32_t origin, std::uint32_t size) {
    return std::clamp(v - origin, 0.0, std::max(0.0, double(size) - 1));
  };
  InputTarget t;
  t.x = local(x, under->x, under->width);
  t.y = local(y, under->y, under->height);
  if (is_ours(*under, virtual_)) {
    t.session = virtual_->session.get();
    t.stream = &virtual_->session->streams().front();
    return t;
  }
  if (is_cast(*under, cast_)) {
    if (auto r = ensure_desktop_session(*config); !r) {
      return std::move(r).error();
    }
    // The input session has no stream of its own: the portal places
    // absolute motion on the monitor it casts.
    t.session = session_.get();
    t.stream = &cast_->session->streams().front();
    return t;
  }
  if (auto r = ensure_desktop_session(*config); !r) {
    return std::move(r).error();
  }
  for (const auto& s : session_->streams()) {
    if (s.connector == under->connector) {
      t.session = session_.get();
      t.stream = &s;
      return t;
    }
  }
  return rt::errorf("no stream records monitor {}", under->connector);
}

rt::Result<void> Desktop::make_virtual(std::uint32_t width, std::uint32_t height, double refresh) {
  if (virtual_ && virtual_->width == width && virtual_->height == height) {
    virtual_->refresh = refresh;
    return {};
  }
  // The old monitor goes first, so the new one takes its place on the right.
  drop_virtual();
  const bool listing = name_has_owner(DISPLAY_CONFIG);
  std::set<std::string> known;
  if (listing) {
    auto before = read_display_config();
    if (!before) {
      return std::move(before).error();
    }
    for (const auto& m : *before) {
      known.insert(m.connector);
    }
  }
  auto session = open_session({{true, ""}});
  if (!session) {
    return std::move(session).error();
  }
  const auto fps = static_cast<std::uint32_t>(std::clamp(std::lround(refresh), 1L, 480L));
  auto pictures = PictureStream::open((*session)->streams().front(), StreamSize{width, height}, fps);
  if (!pictures) {
    return std::move(pictures).error();
  }
  auto size = (*pictures)->wait_first(FIRST_PICTURE_WAIT);
  if (!size) {
    return std::move(size).error().context("the virtual monitor's first picture");
  }
  if (size->width != width || size->height != height) {
    return rt::errorf("the compositor made the virtual monitor {}x{} instead of {}x{}", size->width, size->height,
                      width, height);
  }
  // Its connector: the monitor that was not there before.
  std::string connector = listing ? "" : UNLISTED;
  const auto end = std::chrono::steady_clock::now() + LISTED_WAIT;
  while (connector.empty()) {
    if (auto now = read_display_config()) {
      for (const auto& m : *now) {
        if (!known.contains(m.connector)) {
          connector = m.connector;
        }
      }
    }
    if (connector.empty()) {
      if (std::chrono::steady_clock::now() >= end) {
        return rt::errorf("the compositor did not list the {}x{} virtual monitor within {}s", width, height,
                          LISTED_WAIT.count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  virtual_ = VirtualMonitor{std::move(*session), std::shared_ptr<PictureStream>(std::move(*pictures)), connector,
                            width, height, refresh};
  return {};
}

void Desktop::drop_virtual() {
  if (!virtual_) {
    return;
  }
  const std::string gone = virtual_->connector;
  virtual_.reset();  // the stream first, then the session: the monitor goes
  if (gone == UNLISTED) {
    return;
  }
  const auto end = std::chrono::steady_clock::now() + LISTED_WAIT;
  while (std::chrono::steady_clock::now() < end) {
    auto now = read_display_config();
    if (!now || std::none_of(now->begin(), now->end(), [&](const auto& m) { return m.connector == gone; })) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

rt::Result<std::shared_ptr<PictureStream>> Desktop::pictures_of(std::uint64_t id) {
  if (id == VIRTUAL_ID) {
    if (!virtual_) {
      return rt::Error("the virtual monitor is not there");
    }
    return virtual_->pictures;
  }
  if (id == CAST_MONITOR_ID) {
    if (!cast_) {
      return rt::Error("the desktop portal casts no monitor");
    }
    return cast_->pictures;
  }
  auto config = this->config();
  if (!config) {
    return std::move(config).error();
  }
  auto m = std::find_if(config->begin(), config->end(), [&](const auto& c) {
    return !is_ours(c, virtual_) && !is_cast(c, cast_) && connector_id(c.connector) == id;
  });
  if (m == config->end()) {
    return rt::errorf("no monitor with id {}", id);
  }
  if (auto r = ensure_desktop_session(*config); !r) {
    return std::move(r).error();
  }
  for (auto& [conn, pics] : mirrors_) {
    if (conn == m->connector) {
      return pics;
    }
  }
  for (const auto& s : session_->streams()) {
    if (s.connector == m->connector) {
      auto p = PictureStream::open(s, std::nullopt, 120);
      if (!p) {
        return std::move(p).error();
      }
      std::shared_ptr<PictureStream> shared(std::move(*p));
      if (auto first = shared->wait_first(FIRST_PICTURE_WAIT); !first) {
        return std::move(first).error();
      }
      mirrors_.emplace_back(m->connector, shared);
      return shared;
    }
  }
  return rt::errorf("no stream records monitor {}", m->connector);
}

}  // namespace platform::gnome

namespace platform::gnome {

rt::Result<void> Desktop::grant_cast(const std::function<void()>& asking) {
  {
    std::lock_guard lk(mu_);
    if (cast_ && !cast_->pictures->failed()) {
      return {};
    }
    if (cast_) {
      // The user ended the cast (or the compositor did): ask again.
      cast_.reset();
      session_.reset();
    }
  }
  // The compositor lists its monitors, or there is no portal to ask.
  if (name_has_owner(DISPLAY_CONFIG) || !portal_present()) {
    return {};
  }
  // Outside the lock: the user may take a while to pick, and the monitor
  // list answers meanwhile.
  if (asking) {
    asking();
  }
  auto session = open_portal_session({{false, CAST}}, PortalUse::Pictures);
  if (!session) {
    return std::move(session).error();
  }
  const CastStream& stream = (*session)->streams().front();
  auto pictures = PictureStream::open(stream, std::nullopt, 120);
  if (!pictures) {
    return std::move(pictures).error();
  }
  auto size = (*pictures)->wait_first(FIRST_PICTURE_WAIT);
  if (!size) {
    return std::move(size).error().context("the first picture of the monitor the portal casts");
  }
  CastMonitor cast{std::move(*session), std::shared_ptr<PictureStream>(std::move(*pictures)), {}};
  cast.monitor.connector = CAST;
  cast.monitor.width = size->width;
  cast.monitor.height = size->height;
  if (stream.position) {
    cast.monitor.x = stream.position->first;
    cast.monitor.y = stream.position->second;
  }
  cast.monitor.primary = true;
  std::unique_ptr<RemoteSession> input;
  if (portal_offer().input()) {
    auto in = open_portal_session({}, PortalUse::Input);
    if (in) {
      input = std::move(*in);
    } else {
      backend_note(fmt::format("gnome-wayland: no input through the desktop portal: {}", in.error().chain()));
    }
  }
  std::lock_guard lk(mu_);
  backend_note(fmt::format("gnome-wayland: the desktop portal casts a monitor of {}x{} ({}input)", size->width,
                           size->height, input ? "" : "no "));
  cast_ = std::move(cast);
  session_ = std::move(input);
  session_connectors_.clear();
  mirrors_.clear();
  return {};
}

}  // namespace platform::gnome
