/*
 * Builds the hub's starting state, queues JSON messages to the connected pages, and answers the
 * state and switch calls. A value is dumped once to shared text, which is then queued under the
 * state lock to the phones' handles or the desktop's. Work that can block (the settings file, the
 * virtual display's status, the encoder probe) is awaited on the blocking pool before the state
 * lock is taken, so a slow disk or display does not hold up senders. The two switch setters take
 * `switch_lock` first and the state lock only once the save has returned.
 */
#include "hub/hub.h"

#include <openssl/rand.h>

#include <cmath>
#include <stdexcept>

#include "capture/h264/h264.h"
#include "rt/text.h"
#include "rtc/rtc.h"
#include "settings/settings.h"

namespace hub {

void send(const ClientHandle& handle, const rt::Json& value) { send_text(handle, shared_text(value)); }

std::shared_ptr<const std::string> shared_text(const rt::Json& value) {
  return std::make_shared<const std::string>(rt::dump(value));
}

// `text` must not be null: a WsMessage without text is a close frame, so a null pointer would end
// the connection instead of sending nothing. What `shared_text` returns is never null.
void send_text(const ClientHandle& handle, std::shared_ptr<const std::string> text) {
  // A closed queue means the writer has ended: the message has nobody to go to.
  handle.send_now(WsMessage{std::move(text)});
}

std::string id_from_bytes(const std::uint8_t (&bytes)[4]) {
  return rt::hex(bytes);
}

std::string random_id() {
  std::uint8_t bytes[4];
  // RAND_bytes returns 1 only on success; after any other result the buffer may hold no random
  // data, so no id is made from it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's random source is part of the platform we run on.
    throw std::runtime_error("no secure random bytes for a phone id");
  }
  return id_from_bytes(bytes);
}

rt::Json stream_ready(bool rotated, bool webrtc) { return protocol::StreamReady{rotated, "/stream", webrtc, std::nullopt}.write(); }

Switches read_switches() {
  auto s = settings::Settings::read();
  if (!s) {
    return Switches{};
  }
  return Switches{s->show_cursor, s->pen_pressure, s->high_fps};
}

Seams Seams::real() {
  return Seams{[] { return capture::h264::available(); },
               [](const input::ScreenRect& r, const input::PointerSample& s) { input::macos_backend::inject(r, s); }};
}

namespace {
// Only the three switches come from the settings; everything else starts at HubState's own
// defaults, with no pages, no stream and no display size.
HubState initial_state(const Switches& s) {
  HubState st;
  st.show_cursor = s.show_cursor;
  st.pen_pressure = s.pen_pressure;
  st.high_fps = s.high_fps;
  return st;
}
}  // namespace

Hub::Hub(HubParts parts)
    : ex(std::move(parts.ex)),
      ext(std::move(parts.ext)),
      vd(std::move(parts.vd)),
      capture(std::move(parts.capture)),
      setup(std::move(parts.setup)),
      rtc(std::move(parts.rtc)),
      state(initial_state(parts.switches)),
      base_fps(parts.fps),
      current_fps(parts.fps),
      seams(std::move(parts.seams)),
      injector(std::move(parts.injector)) {}


rt::Task<void> Hub::send_to_mobiles(rt::Json value, std::optional<std::string> target) {
  co_await send_text_to_mobiles(shared_text(value), std::move(target));
}

rt::Task<void> Hub::send_text_to_mobiles(std::shared_ptr<const std::string> text, std::optional<std::string> target) {
  auto st = co_await state.lock();
  if (target) {
    if (auto it = st->clients.find(*target); it != st->clients.end()) {
      send_text(it->second, text);
    }
    // Also reached when the id is not registered: a message for a phone that has left is dropped,
    // not passed on to the others.
    co_return;
  }
  for (const auto& [id, tx] : st->clients) {
    // Copies the pointer, not the text: three phones share one dump.
    send_text(tx, text);
  }
}

rt::Task<void> Hub::send_to_host(rt::Json value) {
  co_await send_text_to_host(shared_text(value));
}

rt::Task<void> Hub::send_text_to_host(std::shared_ptr<const std::string> text) {
  auto st = co_await state.lock();
  if (st->desktop) {
    send_text(*st->desktop, std::move(text));
  }
}

rt::Task<vdisplay::macos_backend::VDisplayStatus> Hub::vd_status() {
  // The job holds its own copy of the handle and does not touch the hub. `mu` is an ordinary mutex
  // that blocks its thread while waiting, which an io thread must not do.
  co_return co_await rt::run_blocking([vd = vd] {
    std::lock_guard lk(vd->mu);
    return vd->vd.status();
  });
}

rt::Json vd_status_message(const vdisplay::macos_backend::VDisplayStatus& status) {
  return protocol::VdStatus{status.created, status.width, status.height, status.fps, status.method, status.output}
      .write();
}

rt::Task<void> Hub::broadcast_vd_status() {
  auto status = co_await vd_status();
  // The desktop page may have come or gone while the status was read, so it is looked up only now.
  auto st = co_await state.lock();
  if (st->desktop) {
    send(*st->desktop, vd_status_message(status));
    if (!status.pointer_reaches) {
      send(*st->desktop, protocol::PointerReach{false, status.pointer_block}.write());
    }
  }
}

rt::Task<bool> Hub::webrtc_available() {
  co_return co_await rt::run_blocking([probe = seams.h264_available] { return probe(); });
}

rt::Task<rt::Json> Hub::state_json() {
  // The probe may block on its first use: ask before taking the lock.
  bool webrtc = co_await webrtc_available();
  auto st = co_await state.lock();
  // JSON has no form for NaN or infinity, so such a rate goes out as null.
  rt::Json hz = std::isfinite(st->mobile_hz) ? rt::Json(st->mobile_hz) : rt::Json(nullptr);
  co_return rt::Json{{"fps", current_fps.load(std::memory_order_relaxed)},
                     {"highFps", st->high_fps},
                     {"mobileHz", std::move(hz)},
                     {"penPressure", nullptr},
                     {"phase", st->streaming ? "streaming" : "idle"},
                     {"rotated", st->rotated},
                     {"showCursor", st->show_cursor},
                     {"vdH", st->vd_h},
                     {"vdW", st->vd_w},
                     {"webrtcAvailable", webrtc}};
}

rt::Task<void> Hub::set_panel_view(std::optional<std::string> ext_id) {
  {
    // The inner block gives the state lock back before `send_to_mobiles`, which takes the same
    // lock and would otherwise wait on its own caller. The id is copied here because the message
    // below moves it away.
    auto st = co_await state.lock();
    st->panel_view = ext_id;
  }
  co_await send_to_mobiles(protocol::PanelView{std::move(ext_id)}.write());
}

namespace {

// Saves one switch on the blocking pool.
rt::Task<rt::Result<void>> save_switch(std::function<void(settings::Settings&)> change) {
  co_return co_await rt::run_blocking([change = std::move(change)] { return settings::Settings::update(change); });
}

}  // namespace

rt::Task<rt::Json> Hub::set_show_cursor(bool on) {
  // Saved first, so a switch whose save failed stays as the file has it.
  auto guard = co_await switch_lock.lock();
  auto saved = co_await save_switch([on](settings::Settings& s) { s.show_cursor = on; });
  auto st = co_await state.lock();
  if (!saved) {
    // The answer carries the value still in force: if turning the cursor on fails to save while it
    // is off, the caller gets "ok" false and "showCursor" false.
    co_return rt::Json{{"error", saved.error().chain()}, {"ok", false}, {"showCursor", st->show_cursor}};
  }
  st->show_cursor = on;
  // Counted under the same lock as the change itself, and not at all when the save failed.
  ++st->change_count;
  co_return rt::Json{{"ok", true}, {"showCursor", on}};
}

// Runs in the same order as `set_show_cursor` and shares its `switch_lock`, so changes to the two
// switches also wait for each other.
rt::Task<rt::Json> Hub::set_pen_pressure(bool on) {
  auto guard = co_await switch_lock.lock();
  auto saved = co_await save_switch([on](settings::Settings& s) { s.pen_pressure = on; });
  auto st = co_await state.lock();
  if (!saved) {
    co_return rt::Json{{"error", saved.error().chain()}, {"ok", false}, {"penPressure", st->pen_pressure}};
  }
  st->pen_pressure = on;
  // This global copy is readable without the state lock. It is stored only after a successful
  // save, so a failed one leaves file, state and global as they were.
  input::PEN_PRESSURE.store(on, std::memory_order_release);
  co_return rt::Json{{"ok", true}, {"penPressure", on}};
}

}  // namespace hub
