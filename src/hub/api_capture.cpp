// What the capture and rotation routes do to the hub: start and stop capture
// outside the phone-driven flow, and swap the stream between landscape and
// portrait.

#include "hub/hub.h"
#include "hub/protocol/protocol.h"

namespace hub {

rt::Task<std::size_t> Hub::start_capture(std::size_t index) {
  // After a restart under way, not in its middle, so the one last asked wins.
  auto capture_guard = co_await capture_lock.lock();
  current_fps.store(base_fps, std::memory_order_relaxed);
  const bool was_running = capture.is_running();
  // A session already running keeps its display: that is the one recorded.
  std::size_t captured = capture.start(ex, index, base_fps);
  const bool webrtc = co_await webrtc_available();
  bool rotated = false;
  {
    auto st = co_await state.lock();
    st->streaming = true;
    st->capture_display = captured;
    st->auto_follow = false;
    ++st->change_count;
    rotated = st->rotated;
    // Phones whose stream had stopped come back by themselves.
    if (!was_running) {
      auto text = shared_text(protocol::StreamReady{rotated, "/stream", webrtc, std::nullopt}.write());
      for (const auto& [id, tx] : st->clients) {
        send_text(tx, text);
      }
    }
  }
  ext.emit(ext::ExtEvent::stream_started(0, 0, rotated));
  co_return captured;
}

rt::Task<void> Hub::stop_capture() {
  // A stop pressed while a phone's restart runs would be undone by its end.
  auto capture_guard = co_await capture_lock.lock();
  capture.stop();
  {
    auto st = co_await state.lock();
    st->streaming = false;
    st->rotated = false;
    st->capture_display.reset();
    st->auto_follow = false;
    ++st->change_count;
    // Not a frozen picture that still looks live: the phones say it stopped.
    auto text = shared_text(protocol::StreamStopped{}.write());
    for (const auto& [id, tx] : st->clients) {
      send_text(tx, text);
    }
  }
  ext.emit(ext::ExtEvent::stream_stopped());
}

rt::Task<rt::Json> Hub::toggle_rotate() {
  auto done = co_await restart_capture("ToggleRotate", Resize::Rotate);
  if (!done) {
    co_return rt::Json{{"error", done.error().message}, {"ok", false}};
  }
  co_return rt::Json{{"height", done->size.height}, {"ok", true}, {"rotated", done->rotated}, {"width", done->size.width}};
}

}  // namespace hub
