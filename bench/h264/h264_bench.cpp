// H.264 encoding of 1080p60 and 2732 x 2048 (a large tablet) screen content
// changing everywhere every picture: pictures per second, milliseconds per
// picture and the processor time it costs (cores_at_60fps: the process's
// processor time per picture, all threads, times 60) of libx264 on 1, 2 and
// 4 threads and on the count chosen by the picture size (threads:0), the bit
// rate against its target, and the colour conversion; then a still desktop
// with a small counter changing every picture, encoded with its change told
// (only its macroblocks converted and analysed) against the same pictures
// told as changed anywhere.
//
//   bench/bench_h264 [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/h264/x264_encoder.h"
#include "capture/h264/nv12.h"
#include "capture/h264/rate.h"
#include "rt/cpus.h"

namespace {

using capture::h264::X264Encoder;
using capture::h264::EncInput;
using capture::h264::EncoderParams;

constexpr std::uint32_t W = 1920;
constexpr std::uint32_t H = 1080;
constexpr std::uint32_t TABLET_W = 2732;
constexpr std::uint32_t TABLET_H = 2048;
constexpr std::uint32_t FPS = 60;
// Scrolling and movement repeat after this many pictures, so cycling through
// them looks like one continuous session.
constexpr std::uint32_t PERIOD = 30;

std::uint32_t hash(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}

// A desktop: a gradient wallpaper, a text editor whose text scrolls 4 pixels a
// picture, a second window with static text, and a coloured block sliding
// across the screen (a dragged window or a video's worth of change).
EncInput desktop(std::uint32_t n, std::uint32_t w, std::uint32_t h) {
  auto px = std::make_shared<rt::Buffer>(std::vector<std::uint8_t>(std::size_t{4} * w * h));
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = px->data() + (std::size_t{y} * w + x) * 4;
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 255;
  };
  // Text as glyph-sized dark cells on a light page; rows of 20 pixels.
  auto text = [&](std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    const std::uint32_t row = y / 20, in_row = y % 20;
    const std::uint32_t col = x / 9, in_col = x % 9;
    if (in_row < 4 || in_row > 16 || in_col > 6) {
      return false;
    }
    const std::uint32_t glyph = hash(row * 977 + col * 131 + seed);
    if (glyph % 7 == 0) {
      return false;  // a space
    }
    return ((hash(glyph + in_row * 7 + in_col) >> 3) & 3) == 0;
  };
  const std::uint32_t scroll = (n % PERIOD) * 4;  // 120 pixels: six text rows
  const std::uint32_t block_x = 200 + (n % PERIOD) * 40;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t r = static_cast<std::uint8_t>(40 + y / 12), g = static_cast<std::uint8_t>(60 + x / 20), b = 140;
      if (x >= 80 && x < w * 55 / 96 && y >= 60 && y < h - 80) {  // editor
        const bool ink = text(x - 80, y - 60 + scroll, 1);
        r = g = b = ink ? 30 : 250;
      } else if (x >= w * 29 / 48 && x < w - 60 && y >= 120 && y < h * 35 / 54) {  // static window
        const bool ink = text(x - 1160, y - 120, 2);
        r = ink ? 20 : 235;
        g = ink ? 20 : 238;
        b = ink ? 60 : 242;
      }
      if (x >= block_x && x < block_x + 300 && y >= h * 2 / 3 && y < h * 2 / 3 + 280) {
        r = static_cast<std::uint8_t>(200 + (x - block_x) / 6);
        g = static_cast<std::uint8_t>(80 + (y - h * 2 / 3) / 3);
        b = static_cast<std::uint8_t>(hash(x / 8 + y / 8 * 300 + n) % 64);
      }
      put(x, y, r, g, b);
    }
  }
  return EncInput{std::move(px), w, h, false};
}

// The pictures of one size, made once.
const std::vector<EncInput>& pictures(std::uint32_t w = W, std::uint32_t h = H) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<EncInput>> made;
  auto& all = made[{w, h}];
  if (all.empty()) {
    for (std::uint32_t n = 0; n < PERIOD; ++n) {
      all.push_back(desktop(n, w, h));
    }
  }
  return all;
}

// Processor time of the whole process (every thread), in seconds.
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_Nv12Conversion(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const auto& pics = pictures(w, h);
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3 / 2);
  std::size_t i = 0;
  for (auto _ : state) {
    capture::h264::to_nv12(pics[i++ % pics.size()], w, h,
                           capture::h264::Nv12Planes{out.data(), w, out.data() + std::size_t{w} * h, w});
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK_CAPTURE(BM_Nv12Conversion, 1080p, W, H)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Nv12Conversion, 2732x2048, TABLET_W, TABLET_H)->Unit(benchmark::kMillisecond)->UseRealTime();

// One picture per iteration through the session the encoder thread uses
// (conversion included), a keyframe first as in a new session.
void BM_X264(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const auto rate = capture::h264::rate_settings(FPS, nullptr);
  auto made = X264Encoder::create(
      EncoderParams{w, h, FPS, rate.bit_rate, rate.keyframe_interval, static_cast<int>(state.range(0))});
  if (!made) {
    state.SkipWithError(made.error().chain().c_str());
    return;
  }
  auto& enc = *made;
  const auto& pics = pictures(w, h);
  std::uint64_t bytes = 0, frames = 0;
  const double cpu0 = process_cpu_s();
  for (auto _ : state) {
    auto taken = enc->take(pics[frames % pics.size()]);
    auto au = taken ? enc->encode(frames == 0) : rt::Result<std::vector<std::uint8_t>>(std::move(taken).error());
    if (!au) {
      state.SkipWithError(au.error().chain().c_str());
      return;
    }
    bytes += au->size();
    ++frames;
  }
  const double cpu = process_cpu_s() - cpu0;
  const double mbps = frames ? static_cast<double>(bytes) * 8 * FPS / static_cast<double>(frames) / 1e6 : 0;
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["cores_at_60fps"] = frames ? cpu / static_cast<double>(frames) * FPS : 0;
  state.counters["threads_used"] =
      state.range(0) > 0 ? static_cast<double>(state.range(0))
                         : capture::h264::encoder_threads_for(w, h, rt::usable_cpus());
  state.counters["Mbps_at_60fps"] = mbps;
  state.counters["target_Mbps"] = rate.bit_rate / 1e6;
  state.counters["rate_vs_target"] = mbps / (rate.bit_rate / 1e6);
}
BENCHMARK_CAPTURE(BM_X264, 1080p60, W, H)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->ArgName("threads")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK_CAPTURE(BM_X264, 2732x2048p60, TABLET_W, TABLET_H)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->ArgName("threads")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A still desktop whose 160 x 40 counter in a corner changes every picture,
// as a clock or a progress figure would: told where it changed, or not.
void BM_X264_SmallChange(benchmark::State& state) {
  const bool told = state.range(0) != 0;
  const auto rate = capture::h264::rate_settings(FPS, nullptr);
  auto made = X264Encoder::create(EncoderParams{W, H, FPS, rate.bit_rate, rate.keyframe_interval, 0});
  if (!made) {
    state.SkipWithError(made.error().chain().c_str());
    return;
  }
  auto& enc = *made;
  const EncInput& still = pictures()[0];
  constexpr capture::Rect COUNTER{1700, 1000, 160, 40};
  std::vector<EncInput> counters;
  for (std::uint32_t n = 0; n < PERIOD; ++n) {
    auto px = std::make_shared<rt::Buffer>(std::vector<std::uint8_t>(still.pixels->begin(), still.pixels->end()));
    for (std::uint32_t y = COUNTER.y; y < COUNTER.y + COUNTER.height; ++y) {
      for (std::uint32_t x = COUNTER.x; x < COUNTER.x + COUNTER.width; ++x) {
        const bool on = ((hash(n * 4099 + (x - COUNTER.x) / 10 + (y - COUNTER.y) / 10 * 16) >> 5) & 1) != 0;
        std::uint8_t* p = px->data() + (std::size_t{y} * W + x) * 4;
        p[0] = p[1] = p[2] = on ? 255 : 0;
      }
    }
    EncInput in{std::move(px), W, H, false};
    if (told) {
      in.changed = std::vector<capture::Rect>{COUNTER};
    }
    counters.push_back(std::move(in));
  }
  std::uint64_t frames = 0;
  for (auto _ : state) {
    auto taken = enc->take(frames == 0 ? still : counters[frames % PERIOD]);
    auto au = taken ? enc->encode(frames == 0) : rt::Result<std::vector<std::uint8_t>>(std::move(taken).error());
    if (!au) {
      state.SkipWithError(au.error().chain().c_str());
      return;
    }
    ++frames;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_X264_SmallChange)->Arg(0)->Arg(1)->ArgName("told")->Unit(benchmark::kMillisecond)->UseRealTime()
    ->MinTime(3.0);

// Prints the speed of each thread count against the 1-thread run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* size : {"1080p60", "2732x2048p60"}) {
      const std::string prefix = std::string("BM_X264/") + size + "/";
      auto base = ms_.find(prefix + "threads:1/min_time:3.000/real_time");
      if (base == ms_.end()) {
        continue;
      }
      for (const auto& [name, ms] : ms_) {
        if (name.starts_with(prefix)) {
          std::printf("%s: %.2f ms a picture, %.2fx the 1-thread speed\n", name.c_str(), ms, base->second / ms);
        }
      }
    }
    auto anywhere = ms_.find("BM_X264_SmallChange/told:0/min_time:3.000/real_time");
    auto told = ms_.find("BM_X264_SmallChange/told:1/min_time:3.000/real_time");
    if (anywhere != ms_.end() && told != ms_.end()) {
      std::printf("small change: %.2f ms a picture told, %.2f ms told as anywhere (x%.1f)\n", told->second,
                  anywhere->second, anywhere->second / told->second);
    }
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
