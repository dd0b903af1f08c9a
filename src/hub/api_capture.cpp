// What the capture and rotation routes do to the hub: start and stop capture
// outside the phone-driven flow, and swap the stream between landscape and
// portrait.

#include <chrono>

#include "hub/hub.h"
#include "rt/logging.h"

namespace hub {

namespace {
constexpr std::string_view TARGET = "quillmar::hub";
constexpr auto SETTLE = std::chrono::milliseconds(300);
constexpr std::string_view NO_PHONE = "モバイルが接続されていません";
}  // namespace

rt::Task<std::size_t> Hub::start_capture(std::size_t index) {
  current_fps.store(base_fps, std::memory_order_relaxed);
  // A session already running keeps its display: that is the one recorded.
  std::size_t captured = capture.start(ex, index, base_fps);
  bool rotated = false;
  {
    auto st = co_await state.lock();
    st->streaming = true;
    st->capture_display = captured;
    st->auto_follow = false;
    ++st->change_count;
    rotated = st->rotated;
  }
  ext.emit(ext::ExtEvent::stream_started(0, 0, rotated));
  co_return captured;
}

rt::Task<void> Hub::stop_capture() {
  capture.stop();
  {
    auto st = co_await state.lock();
    st->streaming = false;
    st->rotated = false;
    st->capture_display.reset();
    st->auto_follow = false;
    ++st->change_count;
  }
  ext.emit(ext::ExtEvent::stream_stopped());
}

rt::Task<rt::Json> Hub::toggle_rotate() {
  auto capture_guard = co_await capture_lock.lock();
  bool rotated = false;
  std::int32_t mw = 0;
  std::int32_t mh = 0;
  {
    auto st = co_await state.lock();
    if (st->mobile_w == 0 || st->mobile_h == 0) {
      co_return rt::Json{{"error", NO_PHONE}, {"ok", false}};
    }
    st->rotated = !st->rotated;
    rotated = st->rotated;
    mw = st->mobile_w;
    mh = st->mobile_h;
  }
  const std::int32_t long_side = std::max(mw, mh);
  const std::int32_t short_side = std::min(mw, mh);
  const std::int32_t width = rotated ? short_side : long_side;
  const std::int32_t height = rotated ? long_side : short_side;
  qlog::debug(TARGET, "ToggleRotate: {}x{} (rotated={})", width, height, rotated);

  co_await capture.stop_and_wait();
  auto applied = co_await apply_vd(width, height);
  if (!applied) {
    {
      auto st = co_await state.lock();
      st->rotated = !rotated;
    }
    co_await broadcast_vd_status();
    co_return rt::Json{{"error", applied.error().message}, {"ok", false}};
  }
  auto [aw, ah] = *applied;
  std::vector<ClientHandleRef> phones;
  {
    auto st = co_await state.lock();
    st->vd_w = aw;
    st->vd_h = ah;
    for (const auto& [id, tx] : st->clients) {
      phones.push_back(tx);
    }
  }
  co_await rt::sleep(SETTLE);
  std::size_t display = co_await find_capture_index();
  capture.stop();
  capture.start(ex, display, current_fps.load(std::memory_order_relaxed));
  {
    auto st = co_await state.lock();
    st->capture_display = display;
    st->auto_follow = true;
    ++st->change_count;
  }
  co_await broadcast_vd_status();
  auto text = std::make_shared<const std::string>(rt::dump(stream_ready(rotated, co_await webrtc_available())));
  for (const auto& tx : phones) {
    send_text(tx, text);
  }
  ext.emit(ext::ExtEvent::stream_started(aw, ah, rotated));
  co_return rt::Json{{"height", ah}, {"ok", true}, {"rotated", rotated}, {"width", aw}};
}

}  // namespace hub
