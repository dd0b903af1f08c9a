/*
 * Runs the loop that takes the newest picture from the slot, lets the pacer decide whether to
 * encode it, and sends the resulting access unit to the receivers. The encoder session lives in
 * EncodeState: encode_one opens it on demand, and the loop drops it when the pacer asks for a
 * keyframe or a step fails. The keyframe flag in Shared ties the two together, set by the loop and
 * taken by encode_one. encode_one answers a hardware failure with libx264 at once, so the loop's
 * retry wait is for errors that remain after that.
 */
#include "capture/h264/encode_thread.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <string>

#include "capture/h264/hardware.h"
#include "capture/h264/x264_encoder.h"
#include "rt/logging.h"
#include "rt/retry.h"

namespace capture::h264 {

namespace {

constexpr std::string_view TARGET = "quillmar::capture::h264";

void name_this_thread() {
  // The kernel keeps at most 15 bytes of a thread's name.
  std::string name(THREAD_NAME);
  // A longer name would be refused outright, so it is cut to "quillmar-captur"; the min keeps a
  // shorter name from being padded with zero bytes.
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

struct Publisher {
  TimePoint last_publish;
  Metrics metrics;

  void publish(Shared& shared, Encoded&& encoded) {
    const TimePoint now = Clock::now();
    auto sample = std::make_shared<H264Sample>();
    sample->duration = sample_duration(now, last_publish);
    last_publish = now;
    sample->keyframe = contains_idr(encoded.data);
    // fetch_add returns the old value, so a counter at 0 gives this sample number 1.
    sample->seq = shared.sample_seq.fetch_add(1) + 1;
    sample->generation = shared.generation.load();
    // Read before the move below empties the vector.
    const std::uint64_t bytes = encoded.data.size();
    sample->data = std::make_shared<const std::vector<std::uint8_t>>(std::move(encoded.data));
    shared.h264_tx.send(std::move(sample));
    metrics.add(std::chrono::duration<double, std::milli>(Clock::now() - encoded.start).count(), bytes);
  }
};

void run(LatestSlot<EncInput>& slot, Shared& shared, std::uint32_t fps, const EncodeStep& step) {
  const char* kbps = std::getenv("QUILLMAR_H264_KBPS");
  EncodeState state{rate_settings(fps, kbps), std::nullopt};
  const TimePoint start = Clock::now();
  Pacer pacer(state.rate.interval, start);
  Publisher publisher{start, Metrics(start)};
  rt::Retry retry(RETRY_FIRST, RETRY_MOST);

  for (;;) {
    // The wait is bounded so that the pacer gets its turn even when no picture arrives. An empty
    // result alone is just a timeout; the thread ends only if the slot is closed too, so a picture
    // already taken is still handled.
    std::optional<EncInput> newest = slot.take_for(pacer.wait_limit(Clock::now()));
    if (!newest && slot.closed()) {
      return;
    }
    const bool watched = shared.h264_tx.receiver_count() > 0;
    auto turn = pacer.turn(Clock::now(), std::move(newest), watched);
    if (turn.request_keyframe) {
      shared.keyframe_requested.store(true);
      state.backend.reset();  // nobody watches: the session's buffers go
    }
    if (!turn.encode || !retry.due(Clock::now())) {
      continue;  // nothing to encode, or a failed encoder still waits for its next try
    }
    auto encoded = step(state, std::move(*turn.encode), shared);
    if (!encoded) {
      // Every failure moves the retry time on, but the warning is written only when `failed` asks
      // for it, so a lasting fault does not fill the log.
      if (retry.failed(encoded.error().chain(), Clock::now())) {
        qlog::warn(TARGET, "capture: H.264 のエンコードに失敗（{} ms ごとにやり直します）: {:#}",
                   std::chrono::duration_cast<std::chrono::milliseconds>(retry.delay()).count(), encoded.error());
      }
      state.backend.reset();
      // encode_one has already taken the request, so without setting it again a failed picture
      // would lose a viewer's keyframe.
      shared.keyframe_requested.store(true);
    } else {
      if (retry.succeeded()) {
        qlog::info(TARGET, "capture: H.264 のエンコードが戻りました");
      }
      // Empty data is a success with nothing to send: it uses up no sequence number and leaves
      // last_publish alone, so the next sample's duration spans the gap.
      if (!encoded->data.empty()) {
        publisher.publish(shared, std::move(*encoded));
      }
    }
    // Looked up after the step, which may have replaced or dropped the session.
    const std::string_view name = state.backend ? std::string_view(state.backend->encoder->name()) : "-";
    if (auto line = publisher.metrics.tick(Clock::now(), name)) {
      qlog::info(TARGET, "{}", *line);
    }
  }
}

}  // namespace

// The empty optional and the error lead to different ends in encode_one: without a device libx264
// is used quietly and the opener is asked again for the next session, while an error rules the
// hardware out for good.
std::optional<rt::Result<PictureEncoderPtr>> open_vaapi(const EncoderParams& params) {
  if (!vaapi_device_present()) {
    return std::nullopt;
  }
  auto module = hardware_module();
  if (!module) {
    return rt::Result<PictureEncoderPtr>(module.error());
  }
  return (*module)->open(params);
}

// May call itself after dropping the session, but cannot go on doing so: a hardware failure sets
// hardware_failed first, and a session reopened for its rate is too young to pass REOPEN_GAP
// again. The request taken by the first pass is not lost, as the new session starts with a
// keyframe anyway.
rt::Result<Encoded> encode_one(EncodeState& state, EncInput in, Shared& shared) {
  const bool requested = shared.keyframe_requested.exchange(false);
  Encoded out;
  out.start = Clock::now();
  // Clearing the low bit rounds down to even, as NV12's 2 x 2 chroma blocks need: 1367 becomes
  // 1366.
  const std::uint32_t w = in.width & ~1u;
  const std::uint32_t h = in.height & ~1u;
  const std::uint32_t bit_rate = effective_bit_rate(state.rate.bit_rate, shared.bit_rate_limit.load());
  if (!state.backend || state.backend->encoder->width() != w || state.backend->encoder->height() != h) {
    state.backend.reset();
    const EncoderParams params{w, h, state.rate.fps1, bit_rate, state.rate.keyframe_interval, 0};
    PictureEncoderPtr made;
    bool hardware = false;
    if (!state.hardware_failed && state.open_hardware) {
      if (auto hw = state.open_hardware(params); hw && *hw) {
        made = std::move(**hw);
        hardware = true;
      } else if (hw) {
        qlog::info(TARGET, "capture: ハードウェアの H.264 エンコーダーを開けないので libx264 を使います: {:#}",
                   hw->error());
        state.hardware_failed = true;
      }
    }
    if (!made) {
      auto sw = X264Encoder::create(params);
      if (!sw) {
        return std::move(sw).error();
      }
      made = std::move(*sw);
    }
    qlog::info(TARGET, "capture: H.264 のエンコーダー: {}（{}x{}）", made->name(), w, h);
    state.backend.emplace(Backend{std::move(made), true, hardware, bit_rate});
  }
  Backend& b = *state.backend;
  // b.bit_rate changes only when the encoder accepts the new rate, so a refused one is tried again
  // with the next picture. For the reopening, 3,000,000 against 2,000,000 is a factor of 1.5 and
  // qualifies, 2,500,000 against 2,000,000 is 1.25 and does not. The tests above 0 keep the
  // division valid.
  if (b.bit_rate != bit_rate) {
    if (b.encoder->set_bit_rate(bit_rate)) {
      qlog::debug(TARGET, "capture: H.264 のビットレート {} → {} kbps", b.bit_rate / 1000, bit_rate / 1000);
      b.bit_rate = bit_rate;
    } else if (b.bit_rate > 0 && bit_rate > 0 &&
               static_cast<double>(std::max(b.bit_rate, bit_rate)) / std::min(b.bit_rate, bit_rate) >= REOPEN_RATE_FACTOR &&
               Clock::now() - b.opened >= REOPEN_GAP) {
      qlog::debug(TARGET, "capture: {} を {} kbps で開き直します（{} kbps から）", b.encoder->name(), bit_rate / 1000,
                  b.bit_rate / 1000);
      // `b` refers into state.backend, so nothing may use it after this reset.
      state.backend.reset();
      return encode_one(state, std::move(in), shared);  // a new session, hence a keyframe
    }
  }
  auto taken = b.encoder->take(in);
  if (taken && !b.hardware) {
    in.pixels.reset();  // only a hardware encoder that fails needs them again
  }
  // A failed take skips the encode and passes its error on in `data`, so both failures share the
  // handling below.
  auto data = taken ? b.encoder->encode(b.force_keyframe || requested) : rt::Result<std::vector<std::uint8_t>>(std::move(taken).error());
  if (!data) {
    if (b.hardware) {
      qlog::warn(TARGET, "capture: {} のエンコードに失敗したので libx264 に切り替えます: {:#}", b.encoder->name(),
                 data.error());
      state.hardware_failed = true;
      state.backend.reset();
      return encode_one(state, std::move(in), shared);  // a new session, hence a keyframe
    }
    return std::move(data).error();
  }
  b.force_keyframe = false;
  out.data = std::move(*data);
  return out;
}

void encode_thread(LatestSlot<EncInput>& slot, SharedRef shared, std::uint32_t fps, const EncodeStep& step) {
  name_this_thread();
  try {
    run(slot, *shared, fps, step);
  } catch (const std::exception& e) {
    qlog::error(TARGET, "capture: H.264 のスレッドが止まりました: {}", e.what());
  }
  // Reached after a normal end and after a caught exception alike.
  slot.close();  // later pictures are refused: the grabber sees the thread gone
}

}  // namespace capture::h264
