// What the playout-delay writer costs: 1080p-sized H.264 samples (a keyframe
// every 60) pushed through appsrc ! rtph264pay ! fakesink, with the writer on
// every packet against the same pipeline without it.

#include <benchmark/benchmark.h>

#include <gst/app/gstappsrc.h>

#include <random>
#include <vector>

#include "rtc/gst.h"
#include "rtc/peer.h"

namespace {

// Annex-B access units of typical 1080p sizes: random bytes behind start codes.
std::vector<std::vector<std::uint8_t>> samples() {
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < 60; ++i) {
    std::size_t size = i == 0 ? 150000 : 20000;
    std::vector<std::uint8_t> au(size);
    for (auto& b : au) {
      b = static_cast<std::uint8_t>(rng() | 1);  // never 0: no false start codes
    }
    au[0] = 0;
    au[1] = 0;
    au[2] = 0;
    au[3] = 1;
    au[4] = i == 0 ? 0x65 : 0x41;
    out.push_back(std::move(au));
  }
  return out;
}

void packetize(benchmark::State& state, bool writer) {
  if (!rtc::gst::init()) {
    state.SkipWithError("GStreamer");
    return;
  }
  rtc::gst::ElementPtr pipeline(gst_parse_launch(
      "appsrc name=src is-live=true format=time caps=video/x-h264,stream-format=byte-stream,alignment=au "
      "! rtph264pay name=pay mtu=1200 config-interval=0 ! fakesink sync=false",
      nullptr));
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline.get()), "src");
  GstElement* pay = gst_bin_get_by_name(GST_BIN(pipeline.get()), "pay");
  if (writer) {
    rtc::add_header_extension_writer(pay, {4, std::nullopt});
  }
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  auto aus = samples();
  GstClockTime pts = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& au = aus[i++ % aus.size()];
    GstBuffer* buf = gst_buffer_new_memdup(au.data(), au.size());
    GST_BUFFER_PTS(buf) = pts;
    GST_BUFFER_DURATION(buf) = 16666667;
    pts += 16666667;
    gst_app_src_push_buffer(GST_APP_SRC(src), buf);
    // Wait until the payloader took it, so the time is the packetising.
    guint64 level = 1;
    while (level > 0) {
      g_object_get(src, "current-level-buffers", &level, nullptr);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(pay);
}

void BM_PacketizeBaseline(benchmark::State& state) { packetize(state, false); }
void BM_PacketizeWithPlayoutDelay(benchmark::State& state) { packetize(state, true); }

BENCHMARK(BM_PacketizeBaseline)->UseRealTime();
BENCHMARK(BM_PacketizeWithPlayoutDelay)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
