// The computer's side of the browser test: our WebRTC peer fed by the real
// H.264 encoder thread with moving test pictures. It speaks JSON lines:
//   stdin:  {"cmd":"answer","id":..,"sdp":..}  {"cmd":"close","id":..}
//           {"cmd":"noise","on":true|false} (pictures of noise, which cost
//           all the rate they get)  {"cmd":"rate"}
//   stdout: {"type":"answer","id":..,"sdp":..} {"type":"error","id":..,"error":..}
//           {"type":"closed","id":..} {"type":"hub","id":..,"value":..}
//           {"type":"hub-closed","id":..} {"type":"ready"}
//           {"type":"rate","limit":<bits per second the encoder may spend, 0: none>}
// With --mark (the latency probe in bench/rtc) every picture carries its
// number in the top-left corner as ten black or white 16 x 16 blocks, and
//           {"type":"painted","n":..,"t":<ms since the epoch>}
// is printed when it goes to the encoder. --size WxH and --fps N set the
// pictures (640x360, 30 by default). The log goes to standard error.

#include <atomic>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "capture/h264/h264.h"
#include "rt/logging.h"
#include "rt/json.h"
#include "rt/runtime.h"
#include "rtc/rtc.h"

namespace {

struct Pictures {
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  std::uint32_t fps = 30;
  bool mark = false;
};

constexpr std::uint32_t MARK_BITS = 10;
constexpr std::uint32_t MARK_BLOCK = 16;

std::mutex g_out_mu;

void emit(const rt::Json& v) {
  std::lock_guard lk(g_out_mu);
  std::fputs((rt::dump(v) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double now_ms() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

void fill(std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
          std::uint32_t y1, std::uint8_t v) {
  for (std::uint32_t y = y0; y < y1; ++y) {
    std::memset(px.data() + (std::size_t{y} * w + x0) * 4, v, std::size_t{x1 - x0} * 4);
  }
}

// Pixels no encoder can predict over the picture's top half: the picture
// then costs all the rate it is given, down to about 400 kbit/s at 640x360
// and 30 a second, where even the coarsest coding of noise costs that much.
void fill_noise(std::vector<std::uint8_t>& px, std::uint64_t& state) {
  for (std::size_t i = 0; i + 8 <= px.size() / 2; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(px.data() + i, &state, 8);
  }
}

// A white block moving over a gradient, or noise while `noise` is set.
void feed_pictures(const Pictures& pic, const capture::h264::Encoder& enc, const std::atomic<bool>& stop,
                   const std::atomic<bool>& noise) {
  const std::uint32_t w = pic.width;
  const std::uint32_t h = pic.height;
  std::vector<std::uint8_t> base(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = base.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(60 + (x + y) * 100 / (w + h));
      p[1] = static_cast<std::uint8_t>(x * 255 / w);
      p[2] = static_cast<std::uint8_t>(y * 255 / h);
      p[3] = 255;
    }
  }
  auto interval = std::chrono::microseconds(1000000 / std::max<std::uint32_t>(pic.fps, 1));
  auto next = std::chrono::steady_clock::now();
  std::uint32_t n = 0;
  std::uint64_t random_state = 0x9e3779b97f4a7c15ULL;
  while (!stop) {
    std::vector<std::uint8_t> px(base);
    if (noise) {
      fill_noise(px, random_state);
    }
    std::uint32_t bx = (n * 8) % (w - 64);
    fill(px, w, bx, h / 2 - 32, bx + 64, h / 2 + 32, 255);
    if (pic.mark) {
      for (std::uint32_t bit = 0; bit < MARK_BITS; ++bit) {
        fill(px, w, bit * MARK_BLOCK, 0, (bit + 1) * MARK_BLOCK, MARK_BLOCK, ((n >> bit) & 1U) != 0 ? 255 : 0);
      }
    }
    enc.send({rt::shared_buffer(std::move(px)), w, h, false});
    if (pic.mark) {
      emit({{"type", "painted"}, {"n", n % (1U << MARK_BITS)}, {"t", now_ms()}});
    }
    ++n;
    next += interval;
    std::this_thread::sleep_until(next);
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

int main(int argc, char** argv) {
  Pictures pic;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mark") {
      pic.mark = true;
    } else if (a == "--fps" && i + 1 < argc) {
      pic.fps = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    } else if (a == "--size" && i + 1 < argc) {
      std::string v = argv[++i];
      auto x = v.find('x');
      pic.width = static_cast<std::uint32_t>(std::stoul(v.substr(0, x)));
      pic.height = static_cast<std::uint32_t>(std::stoul(v.substr(x + 1)));
    }
  }
  auto config = qlog::config_from_env();
  config.color = false;
  qlog::install(config, stderr);

  rt::Runtime runtime;
  capture::Capture capture;
  auto rtc = std::make_shared<rtc::Rtc>(capture);  // QUILLMAR_RTC_LOOPBACK=1 in the test
  auto enc = capture::h264::Encoder::spawn(capture.shared(), pic.fps);
  std::atomic<bool> stop{false};
  std::atomic<bool> noise{false};
  std::thread pictures([&] { feed_pictures(pic, enc, stop, noise); });
  emit({{"type", "ready"}});

  std::string line;
  while (std::getline(std::cin, line)) {
    rt::Json msg = rt::parse_or_discarded(line);
    const std::string* cmd = rt::text_member(msg, "cmd");
    const std::string* id = rt::text_member(msg, "id");
    if (cmd != nullptr && *cmd == "noise") {  // {"cmd":"noise","on":true}
      noise = msg.contains("on") && msg["on"].is_boolean() && msg["on"].get<bool>();
      continue;
    }
    if (cmd != nullptr && *cmd == "rate") {  // what the encoder may spend now, bits per second
      emit({{"type", "rate"}, {"limit", capture.shared()->bit_rate_limit.load()}});
      continue;
    }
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
