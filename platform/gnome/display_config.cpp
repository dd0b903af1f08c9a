/*
 * Reads the compositor's monitor layout over D-Bus and flattens it into one ConfiguredMonitor per
 * logical monitor. The reply describes monitors and their modes in one list and their placement in
 * another; parse_current_state() indexes the first by connector, then walks the second and joins
 * the two. It needs only the variant, not the bus, and copies what it keeps, so the result
 * outlives the reply.
 */
#include "platform/gnome/display_config.h"

#include <cmath>
#include <map>

#include "platform/gnome/bus.h"
#include "rt/hash.h"

namespace platform::gnome {

namespace {

// Width, height and refresh are those of the current mode and stay 0 when no mode is marked
// current.
struct MonitorInfo {
  std::string vendor, product, serial;
  std::uint32_t width = 0, height = 0;
  double refresh = 0;
  std::vector<OutputMode> modes;
};

constexpr std::uint32_t LAYOUT_LOGICAL = 1;

}  // namespace

std::uint64_t connector_id(const std::string& connector) {
  // The same connector gives the same id in every process; 0 is no monitor.
  const std::uint64_t h = rt::fnv1a_64(connector);
  return h == 0 ? 1 : h;
}

std::vector<ConfiguredMonitor> parse_current_state(GVariant* state) {
  std::map<std::string, MonitorInfo> infos;
  GVariantIter* monitors = nullptr;
  GVariantIter* logical = nullptr;
  GVariant* props = nullptr;
  guint32 serial = 0;
  // The "a" formats allocate iterators that must be freed below, while "@" hands over a reference,
  // which a VariantPtr takes.
  g_variant_get(state, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})@a{sv})", &serial, &monitors, &logical,
                &props);
  VariantPtr props_owner(props);
  // Stays 0 when the property is absent, and sizes are then left undivided by the scale.
  std::uint32_t layout_mode = 0;
  g_variant_lookup(props, "layout-mode", "u", &layout_mode);

  const gchar *conn = nullptr, *vendor = nullptr, *product = nullptr, *ser = nullptr;
  GVariantIter* modes = nullptr;
  GVariant* mprops = nullptr;
  // "&s" strings point into `state` and are not freed. g_variant_iter_next() releases nothing
  // between rounds, so each round owns its iterator and properties.
  while (g_variant_iter_next(monitors, "((&s&s&s&s)a(siiddada{sv})@a{sv})", &conn, &vendor, &product, &ser, &modes,
                             &mprops)) {
    VariantPtr mprops_owner(mprops);
    MonitorInfo info{vendor, product, ser, 0, 0, 0, {}};
    const gchar* id = nullptr;
    gint32 w = 0, h = 0;
    gdouble rate = 0, pref_scale = 0;
    GVariant* scales = nullptr;
    GVariant* modeprops = nullptr;
    while (g_variant_iter_next(modes, "(&siidd@ad@a{sv})", &id, &w, &h, &rate, &pref_scale, &scales, &modeprops)) {
      VariantPtr s_owner(scales), p_owner(modeprops);
      gboolean current = FALSE;
      g_variant_lookup(modeprops, "is-current", "b", &current);
      // A negative size becomes 0; converted directly, -1 would turn into 4294967295.
      OutputMode m{std::uint32_t(std::max(0, w)), std::uint32_t(std::max(0, h)), rate};
      if (current) {
        info.width = m.width;
        info.height = m.height;
        info.refresh = rate;
        // The current mode goes to the front and the others keep their order: A, B (current), C
        // becomes B, A, C.
        info.modes.insert(info.modes.begin(), m);
      } else {
        info.modes.push_back(m);
      }
    }
    g_variant_iter_free(modes);
    infos[conn] = std::move(info);
  }
  g_variant_iter_free(monitors);

  std::vector<ConfiguredMonitor> out;
  gint32 x = 0, y = 0;
  gdouble scale = 1;
  guint32 transform = 0;
  gboolean primary = FALSE;
  GVariant* specs = nullptr;
  GVariant* lprops = nullptr;
  while (g_variant_iter_next(logical, "(iidub@a(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, &specs, &lprops)) {
    VariantPtr specs_owner(specs), lprops_owner(lprops);
    // A logical monitor shows one or more monitors (clones); the first names it.
    GVariantIter it;
    g_variant_iter_init(&it, specs);
    const gchar *c = nullptr, *v = nullptr, *pr = nullptr, *se = nullptr;
    // A logical monitor without any monitor has no connector to name it and is left out.
    if (!g_variant_iter_next(&it, "(&s&s&s&s)", &c, &v, &pr, &se)) {
      continue;
    }
    ConfiguredMonitor m;
    m.connector = c;
    m.x = x;
    m.y = y;
    m.primary = primary != FALSE;
    // A connector missing from the first list is still reported, with just its name, position and
    // primary flag filled in.
    if (auto f = infos.find(m.connector); f != infos.end()) {
      m.vendor = f->second.vendor;
      m.product = f->second.product;
      m.serial = f->second.serial;
      m.refresh = f->second.refresh;
      m.modes = f->second.modes;
      std::uint32_t w = f->second.width, h = f->second.height;
      if (transform % 2 == 1) {
        std::swap(w, h);  // 90 and 270 degrees, flipped or not
      }
      // In this layout mode positions are in scaled units, so the size must be too: 3840x2160 at
      // scale 1.75 gives 2194x1234. The check on `scale` keeps out a division by zero.
      if (layout_mode == LAYOUT_LOGICAL && scale > 0) {
        w = std::uint32_t(std::lround(w / scale));
        h = std::uint32_t(std::lround(h / scale));
      }
      m.width = w;
      m.height = h;
    }
    out.push_back(std::move(m));
  }
  g_variant_iter_free(logical);
  return out;
}

rt::Result<std::vector<ConfiguredMonitor>> read_display_config() {
  // The type string must match the one parse_current_state() unpacks, since g_variant_get()
  // requires a variant of fitting type; GDBus rejects another reply before it gets there.
  auto r = call({"org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                 "GetCurrentState"},
                nullptr, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})");
  if (!r) {
    return std::move(r).error();
  }
  return parse_current_state(r->get());
}

}  // namespace platform::gnome
