#include "vdisplay/macos_backend/vdisplay.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>

#include "capture/common/fit_size.h"
#include "platform/display.h"
#include "platform/permissions.h"
#include "platform/vdisplay.h"
#include "rt/logging.h"
#include "rt/numeric.h"
#include "rt/text.h"
#include "vdisplay/macos_backend/virtual_display.h"

namespace vdisplay::macos_backend {

namespace {

constexpr std::string_view TARGET = "quillmar::vdisplay";
constexpr const char* ENUMERATION = "platform::monitors (XRRGetMonitors)";

using virtual_display::VirtualDisplay;

bool mirror_wanted() {
  const char* v = std::getenv("QUILLMAR_MAC_DISPLAY");
  return v != nullptr && rt::valid_utf8(v) && std::string_view(v) == "mirror";
}

std::uint64_t fit_value(std::int32_t w, std::int32_t h) {
  const auto a = static_cast<std::uint64_t>(std::max(w, h));
  const auto b = static_cast<std::uint64_t>(std::min(w, h));
  return (a << 32) | b;
}

// The size the server can take for this output, applied to a wanted size
// (already at least 1), its shape kept: nothing is allocated for more than
// the server allows, and the phone's picture is not cut on one side.
void clamp_to_server(const platform::VirtualOutput& out, std::uint32_t& w, std::uint32_t& h) {
  auto lim = platform::vdisplay_limits(out);
  if (!lim) {
    return;  // the apply itself reports what is wrong
  }
  const PixelSize fit = shrink_to_fit(w, h, std::max<std::uint32_t>(lim->max_width, 1),
                                      std::max<std::uint32_t>(lim->max_height, 1));
  if (fit.width != w || fit.height != h) {
    qlog::info(TARGET, "{}x{} は画面に収まらないので、縦横の比を保って {}x{} にします", w, h, fit.width, fit.height);
  }
  w = fit.width;
  h = fit.height;
}

// The monitor list's ids and the display's rectangle, for the warning after a
// failed mode ladder.
std::string active_and_bounds(std::uint64_t id) {
  auto list = platform::monitors();
  if (!list) {
    return fmt::format("active=({}) bounds=(0, 0, 0, 0)", list.error().chain());
  }
  std::vector<std::uint64_t> ids;
  std::string bounds = "(0, 0, 0, 0)";
  for (const auto& m : *list) {
    ids.push_back(m.id);
    if (m.id == id) {
      bounds = fmt::format("({}, {}, {}, {})", m.x, m.y, m.width, m.height);
    }
  }
  return fmt::format("active={} bounds={}", ids, bounds);
}

// The ways QUILLMAR_VD_METHOD leaves, in their order: "output" (a spare
// output, else a free one), "grown-screen", "mirror" (none); unset, all.
struct Ways {
  std::vector<platform::VirtualKind> kinds;
  bool empty() const { return kinds.empty(); }
  platform::VirtualKind front() const { return kinds.front(); }
  bool allows(platform::VirtualKind k) const { return std::find(kinds.begin(), kinds.end(), k) != kinds.end(); }
  std::optional<platform::VirtualKind> after(platform::VirtualKind k) const {
    auto it = std::find(kinds.begin(), kinds.end(), k);
    if (it == kinds.end() || ++it == kinds.end()) {
      return std::nullopt;
    }
    return *it;
  }
};

Ways wanted_ways(bool say_unknown) {
  using K = platform::VirtualKind;
  const Ways all{{K::SpareOutput, K::FreeOutput, K::GrownScreen}};
  const char* v = std::getenv("QUILLMAR_VD_METHOD");
  if (v == nullptr || *v == '\0') {
    return all;
  }
  const std::string_view m(v);
  if (m == "output") {
    return {{K::SpareOutput, K::FreeOutput}};
  }
  if (m == "grown-screen") {
    return {{K::GrownScreen}};
  }
  if (m == "mirror") {
    return {};
  }
  if (say_unknown) {
    qlog::warn(TARGET, "QUILLMAR_VD_METHOD={} は分かりません（output, grown-screen, mirror のどれか）。順に試します",
               rt::utf8_lossy(m));
  }
  return all;
}

// The user's pick of the monitor to mirror, where one is asked for.
rt::Result<void> grant_cast() {
  if (auto granted = platform::grant_monitor_cast({}); !granted) {
    return rt::Error("映すモニターをデスクトップポータルで選べませんでした", std::move(granted).error());
  }
  return {};
}

}  // namespace

rt::Result<void> pick_mirrored_monitor(const std::function<void()>& asking) {
  if (!mirror_wanted() && !wanted_ways(false).empty() && platform::vdisplay_supported()) {
    return {};
  }
  return platform::grant_monitor_cast(asking);
}

const char* method_name(platform::VirtualKind kind) {
  switch (kind) {
    case platform::VirtualKind::SpareOutput: return SPARE_OUTPUT_METHOD;
    case platform::VirtualKind::FreeOutput: return FREE_OUTPUT_METHOD;
    case platform::VirtualKind::GrownScreen: return GROWN_SCREEN_METHOD;
  }
  return SPARE_OUTPUT_METHOD;
}

PixelSize shrink_to_fit(std::uint32_t w, std::uint32_t h, std::uint32_t max_w, std::uint32_t max_h) {
  if (w <= max_w && h <= max_h) {
    return {w, h};
  }
  // The side that runs out first sets the factor; integers, so nothing rounds up past the limit.
  std::uint64_t nw = 0;
  std::uint64_t nh = 0;
  if (std::uint64_t(w) * max_h >= std::uint64_t(h) * max_w) {
    nw = max_w;
    nh = std::uint64_t(h) * max_w / w;
  } else {
    nh = max_h;
    nw = std::uint64_t(w) * max_h / h;
  }
  auto even = [](std::uint64_t v, std::uint32_t limit) {
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(v & ~std::uint64_t{1}, std::min<std::uint32_t>(2, limit)));
  };
  return {even(nw, max_w), even(nh, max_h)};
}

rt::Json VDisplayStatus::to_json() const {
  return rt::Json{{"created", created}, {"width", width},   {"height", height},
                  {"fps", fps},         {"method", method}, {"output", output}};
}

VDisplay::VDisplay(std::int32_t w, std::int32_t h, std::uint32_t f) : width(w), height(h), fps(f) {}
VDisplay::~VDisplay() = default;
VDisplay::VDisplay(VDisplay&&) noexcept = default;
VDisplay& VDisplay::operator=(VDisplay&&) noexcept = default;

namespace {

// The mode ladder on one claimed display: the wanted size twice, then 1280x720
// twice (a real connector gets one try: a driver that will not drive it
// refuses every mode). The display once a mode is confirmed, else the last
// error; a display given up on is released as it goes, nothing left lit.
rt::Result<std::unique_ptr<VirtualDisplay>> climb_ladder(platform::VirtualOutput object, std::uint32_t W,
                                                         std::uint32_t H, std::uint32_t F, std::size_t attempts) {
  clamp_to_server(object, W, H);
  const std::uint32_t max_pixels = std::max({W, H, 4096u});
  auto vd = std::make_unique<VirtualDisplay>(std::move(object), W, H, max_pixels);
  const auto id = vd->display_id;
  const std::pair<std::uint32_t, std::uint32_t> ladder[] = {{W, H}, {W, H}, {1280, 720}, {1280, 720}};
  rt::Error last("モードを当てていません");
  for (std::size_t n = 1; n <= attempts; ++n) {
    auto [mw, mh] = ladder[n - 1];
    if (auto r = vd->apply_with_timeout(mw, mh, F, 2); !r) {
      qlog::debug(TARGET, "仮想ディスプレイ (id={}) {}回目 {}x{}: {:#}", id, n, mw, mh, r.error());
      last = std::move(r).error();
      continue;
    }
    if (n > 1) {
      qlog::info(TARGET, "仮想ディスプレイ (id={}) は {} 回目の設定で {}x{} になりました", id, n, mw, mh);
    }
    return vd;
  }
  qlog::warn(TARGET, "仮想ディスプレイ (id={}): {}", id, active_and_bounds(id));
  return last;
}

}  // namespace

rt::Result<void> VDisplay::create(std::int32_t w, std::int32_t h, std::uint32_t f) {
  if (created) {
    return {};
  }
  // Whatever a killed run left on the screen goes first, mirrored or not.
  if (auto r = platform::vdisplay_remove_stale(); !r) {
    qlog::warn(TARGET, "前回の仮想ディスプレイを片付けられませんでした: {:#}", r.error());
  }
  mirror_reason.clear();
  if (mirror_wanted()) {
    qlog::info(TARGET, "QUILLMAR_MAC_DISPLAY=mirror: ミラーリングにします");
    return select_monitor(f);
  }
  const Ways ways = wanted_ways(true);
  if (ways.empty()) {
    qlog::info(TARGET, "QUILLMAR_VD_METHOD=mirror: ミラーリングにします");
    return select_monitor(f);
  }
  if (!platform::vdisplay_supported()) {
    // Where the user picks the monitor (the desktop portal), nothing is listed
    // before the pick.
    if (auto granted = grant_cast(); !granted) {
      return granted;
    }
    // No display server at all gives no way either: neither a virtual display nor mirroring.
    if (auto screens = platform::monitors(); !screens) {
      return rt::Error("画面のサーバーにつながりません", std::move(screens).error());
    }
    // The first way's refusal says why (no spare output, a portal without a
    // virtual source).
    auto why = platform::vdisplay_claim(ways.front());
    qlog::warn(TARGET, "ここでは仮想ディスプレイを作れないので、ミラーリングにします: {}",
               why ? std::string("no way is available") : why.error().chain());
    mirror_reason = MIRROR_NO_VIRTUAL;
    return select_monitor(f);
  }
  const auto W = static_cast<std::uint32_t>(std::max(w, 1));
  const auto H = static_cast<std::uint32_t>(std::max(h, 1));
  const std::uint32_t F = std::max<std::uint32_t>(f, 1);
  const std::uint32_t max_pixels = std::max({W, H, 4096u});

  // Each way in its order; one that takes no mode gives way to the next.
  std::optional<rt::Error> last;
  for (platform::VirtualKind from = ways.front();;) {
    auto made = virtual_display::new_display(max_pixels, from);
    if (!made) {
      last = std::move(made).error();
      break;
    }
    const platform::VirtualKind kind = made->object.kind;
    if (!ways.allows(kind)) {
      last = rt::errorf("QUILLMAR_VD_METHOD が {} を許しません", method_name(kind));
      break;
    }
    const std::string name = made->object.name;
    auto vd = climb_ladder(std::move(made->object), W, H, F, kind == platform::VirtualKind::FreeOutput ? 1 : 4);
    if (vd) {
      qlog::info(TARGET, "仮想ディスプレイに {} を使います ({})", name, method_name(kind));
      create_virtual(std::move(*vd), F);
      return {};
    }
    const auto next = ways.after(kind);
    if (!next) {
      last = std::move(vd).error();
      break;
    }
    if (kind == platform::VirtualKind::FreeOutput) {
      qlog::info(TARGET, "出力 {} はこのドライバーで点きませんでした（次の方法にします）: {:#}", name, vd.error());
    } else {
      qlog::info(TARGET, "空き出力 {} に解像度を設定できないので、次の方法にします: {:#}", name, vd.error());
    }
    from = *next;
  }
  qlog::warn(TARGET, "仮想ディスプレイを作れませんでした（ミラーリングにします）: {:#}", *last);
  mirror_reason = MIRROR_NO_VIRTUAL;
  return select_monitor(f);
}

void VDisplay::create_virtual(std::unique_ptr<virtual_display::VirtualDisplay> vd, std::uint32_t f) {
  capture::macos_backend::FIT_SIZE.store(0, std::memory_order_relaxed);
  width = static_cast<std::int32_t>(vd->width);
  height = static_cast<std::int32_t>(vd->height);
  fps = f;
  method = method_name(vd->object.kind);
  output = fmt::format("Quillmar (displayID={})", vd->display_id);
  virtual_display = std::move(vd);
  created = true;
  display_index = find_display_index();
  qlog::info(TARGET, "仮想ディスプレイを作りました: {} {}x{}@{}", output, width, height, f);
  check_pointer_reach();
}

void VDisplay::check_pointer_reach() {
  std::string block;
  if (!platform::permissions().accessibility) {
    block = POINTER_NO_INPUT;
  } else if (virtual_display) {
    auto r = platform::vdisplay_pointer_reaches(virtual_display->object);
    if (!r) {
      // A failed check is no reason to refuse presses.
      qlog::debug(TARGET, "ポインターが仮想ディスプレイに入れるか確かめられませんでした: {:#}", r.error());
    } else if (!*r) {
      block = POINTER_NO_PANNING;
    }
  }
  if (!block.empty() && block != pointer_block) {
    if (block == POINTER_NO_INPUT) {
      qlog::warn(TARGET, "タッチとペンはこのディスプレイに届きません: このデスクトップは入力の注入を受け付けません（{}）",
                 method);
    } else {
      qlog::warn(TARGET,
                 "タッチとペンはこの仮想ディスプレイに届きません: X サーバーがポインターを入れません（{}）。"
                 "空いている出力（DUMMYn, VIRTUALn, 何もつないでいない端子）があれば届きます",
                 method);
    }
  }
  pointer_block = std::move(block);
  pointer_reaches = pointer_block.empty();
}

rt::Result<void> VDisplay::apply_resolution(std::int32_t w, std::int32_t h, std::uint32_t f) {
  if (virtual_display) {
    auto W = static_cast<std::uint32_t>(std::max(w, 1));
    auto H = static_cast<std::uint32_t>(std::max(h, 1));
    clamp_to_server(virtual_display->object, W, H);
    if (W <= virtual_display->max_pixels && H <= virtual_display->max_pixels) {
      if (auto r = virtual_display->apply_with_timeout(W, H, std::max<std::uint32_t>(f, 1), 5); !r) {
        return r;
      }
      // What was asked, as far as the server could take it.
      width = static_cast<std::int32_t>(W);
      height = static_cast<std::int32_t>(H);
      fps = std::max<std::uint32_t>(f, 1);
      display_index = find_display_index();
      check_pointer_reach();
      return {};
    }
    qlog::info(TARGET, "{}x{} は今の仮想ディスプレイの最大解像度を超えるので作り直します", W, H);
    virtual_display.reset();
    created = false;
    method.clear();
    output.clear();
    return create(w, h, f);
  }
  if (w > 0 && h > 0) {
    capture::macos_backend::FIT_SIZE.store(fit_value(w, h), std::memory_order_relaxed);
  }
  if (created) {
    fps = std::max<std::uint32_t>(f, 1);
    return {};
  }
  return select_monitor(f);
}

rt::Result<void> VDisplay::select_monitor(std::uint32_t f) {
  // Where the user picks the monitor (the desktop portal), the pick first;
  // the set-up asks for it before it takes the lock, so this is at once then.
  if (auto granted = grant_cast(); !granted) {
    return granted;
  }
  auto list = platform::monitors();
  if (!list) {
    return rt::Error(fmt::format("{} でディスプレイを列挙できません", ENUMERATION), std::move(list).error());
  }
  if (list->empty()) {
    return rt::Error("キャプチャ可能なディスプレイが見つかりません");
  }
  std::size_t idx = 0;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].primary) {
      idx = i;
      break;
    }
  }
  const auto& m = (*list)[idx];
  display_index = idx;
  width = rt::saturating_cast<std::int32_t>(m.width);
  height = rt::saturating_cast<std::int32_t>(m.height);
  fps = std::max<std::uint32_t>(f, 1);
  method = "mirror";
  output = m.name;
  created = true;
  qlog::info(TARGET, "ミラーリング: display #{} '{}' {}x{} をそのまま配信します", idx, m.name, m.width, m.height);
  check_pointer_reach();
  return {};
}

std::size_t VDisplay::find_display_index() const {
  if (!virtual_display) {
    return display_index;
  }
  auto list = platform::monitors();
  if (!list) {
    qlog::warn(TARGET, "{} でディスプレイを列挙できません: {:#}", ENUMERATION, list.error());
    return display_index;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    if ((*list)[i].id == virtual_display->display_id) {
      return i;
    }
  }
  qlog::warn(TARGET, "仮想ディスプレイ (id={}) が一覧にありません", virtual_display->display_id);
  return display_index;
}

std::optional<std::size_t> VDisplay::current_display_index() const {
  if (virtual_display) {
    auto list = platform::monitors();
    if (!list) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].id == virtual_display->display_id) {
        return i;
      }
    }
    return std::nullopt;
  }
  if (created) {
    return display_index;
  }
  return std::nullopt;
}

VDisplayStatus VDisplay::status() const {
  return {created, width, height, fps, method, output, pointer_reaches, pointer_block, mirror_reason};
}

void VDisplay::release() {
  virtual_display.reset();
  pointer_reaches = true;
  pointer_block.clear();
  mirror_reason.clear();
  created = false;
  method.clear();
  output.clear();
}

}  // namespace vdisplay::macos_backend
