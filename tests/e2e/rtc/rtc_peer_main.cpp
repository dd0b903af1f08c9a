// The computer's side of the browser test: our WebRTC peer fed by the real
// H.264 encoder thread with moving test pictures. It speaks JSON lines:
//   stdin:  {"cmd":"answer","id":..,"sdp":..}  {"cmd":"close","id":..}
//   stdout: {"type":"answer","id":..,"sdp":..} {"type":"error","id":..,"error":..}
//           {"type":"closed","id":..} {"type":"hub","id":..,"value":..}
//           {"type":"hub-closed","id":..} {"type":"ready"}
// The log goes to standard error.

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "capture/h264/h264.h"
#include "logging.h"
#include "rt/json.h"
#include "rt/runtime.h"
#include "rtc/rtc.h"

namespace {

constexpr std::uint32_t WIDTH = 640;
constexpr std::uint32_t HEIGHT = 360;

std::mutex g_out_mu;

void emit(const rt::Json& v) {
  std::lock_guard lk(g_out_mu);
  std::fputs((rt::dump(v) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A moving block on a changing background, 30 pictures a second.
void feed_pictures(const capture::h264::Encoder& enc, const std::atomic<bool>& stop) {
  std::uint32_t n = 0;
  while (!stop) {
    auto px = std::make_shared<std::vector<std::uint8_t>>(std::size_t{WIDTH} * HEIGHT * 4);
    auto bg = static_cast<std::uint8_t>((n * 3) % 200);
    std::uint32_t bx = (n * 8) % (WIDTH - 64);
    for (std::uint32_t y = 0; y < HEIGHT; ++y) {
      for (std::uint32_t x = 0; x < WIDTH; ++x) {
        std::uint8_t* p = px->data() + (std::size_t{y} * WIDTH + x) * 4;
        bool block = x >= bx && x < bx + 64 && y >= 148 && y < 212;
        p[0] = block ? 255 : bg;
        p[1] = block ? 255 : static_cast<std::uint8_t>(x * 255 / WIDTH);
        p[2] = block ? 255 : static_cast<std::uint8_t>(y * 255 / HEIGHT);
        p[3] = 255;
      }
    }
    enc.send({std::move(px), WIDTH, HEIGHT, false});
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
}

rt::Task<void> drain_hub(std::string id, rt::Receiver<rt::Json> rx) {
  while (auto v = co_await rx.recv()) {
    emit({{"type", "hub"}, {"id", id}, {"value", *v}});
  }
  emit({{"type", "hub-closed"}, {"id", id}});
}

rt::Task<void> answer(std::shared_ptr<rtc::Rtc> rtc, std::string id, std::string sdp) {
  auto [tx, rx] = rt::unbounded<rt::Json>();
  rt::spawn(co_await asio::this_coro::executor, drain_hub(id, std::move(rx)));
  auto r = co_await rtc->answer(id, std::move(sdp), std::move(tx));
  if (r) {
    emit({{"type", "answer"}, {"id", id}, {"sdp", *r}});
  } else {
    qlog::warn("quillmar::rtc", "rtc[{}]: answer を作れません: {:#}", id, r.error());
    emit({{"type", "error"}, {"id", id}, {"error", r.error().message}});
  }
}

rt::Task<void> close(std::shared_ptr<rtc::Rtc> rtc, std::string id) {
  co_await rtc->close(id);
  emit({{"type", "closed"}, {"id", id}});
}

}  // namespace

int main() {
  auto config = qlog::config_from_env();
  config.color = false;
  qlog::install(config, stderr);

  rt::Runtime runtime;
  capture::Capture capture;
  auto rtc = std::make_shared<rtc::Rtc>(capture);  // QUILLMAR_RTC_LOOPBACK=1 in the test
  auto enc = capture::h264::Encoder::spawn(capture.shared(), 30);
  std::atomic<bool> stop{false};
  std::thread pictures([&] { feed_pictures(enc, stop); });
  emit({{"type", "ready"}});

  std::string line;
  while (std::getline(std::cin, line)) {
    rt::Json msg = rt::parse_or_discarded(line);
    const std::string* cmd = rt::text_member(msg, "cmd");
    const std::string* id = rt::text_member(msg, "id");
    if (cmd == nullptr || id == nullptr) {
      continue;
    }
    if (*cmd == "answer") {
      const std::string* sdp = rt::text_member(msg, "sdp");
      rt::spawn(runtime.executor(), answer(rtc, *id, sdp != nullptr ? *sdp : std::string()));
    } else if (*cmd == "close") {
      rt::spawn(runtime.executor(), close(rtc, *id));
    }
  }
  stop = true;
  pictures.join();
  return 0;
}
