/*
 * Encodes pictures on a VA-API device in two steps that share one NV12 frame in system memory.
 * take() converts the incoming pixels into that frame; encode() uploads it to a surface from the
 * pool, sends the surface to the codec and rewrites the resulting packets as one access unit. At
 * least one take() must succeed before encode(). The frame persists between calls, so encode() can
 * run again without a new picture.
 */
#include "capture/h264/vaapi/vaapi_encoder.h"
#include <unistd.h>

#include <algorithm>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "capture/h264/hardware.h"
#include "capture/h264/nv12.h"
#include "capture/h264/rate.h"
#include "rt/logging.h"
#include "rt/numeric.h"

namespace capture::h264 {

namespace {

constexpr std::string_view TARGET = "quillmar::capture::h264";

// A refused setting is not an error: the session is used as it is.
void set_option(const std::string& encoder, void* obj, const char* key, const std::string& value,
                std::string_view label) {
  // Search flags of 0 look only at `obj` itself, so options private to the codec must be set on
  // `priv_data`, not on the context.
  int r = av_opt_set(obj, key, value.c_str(), 0);
  if (r < 0) {
    qlog::info(TARGET, "capture: {} の設定 {} は効きませんでした ({})", encoder, label, av::error_text(r));
  }
}

// What both encoders share: size, time base, colour description, rate control,
// GOP and no frame reordering.
void common_settings(const std::string& name, AVCodecContext* c, const EncoderParams& p) {
  // At least 1, because the rate becomes the denominator of the time base. One tick is then one
  // picture, which is what the pts counter in encode() relies on.
  const int fps = rt::saturating_cast<int>(std::max<std::uint32_t>(p.fps, 1));
  c->width = rt::saturating_cast<int>(p.width);
  c->height = rt::saturating_cast<int>(p.height);
  c->time_base = AVRational{1, fps};
  c->framerate = AVRational{fps, 1};
  // The converter writes BT.601 video range; say so in the stream.
  c->color_range = AVCOL_RANGE_MPEG;
  c->colorspace = AVCOL_SPC_SMPTE170M;
  set_option(name, c, "bf", "0", "並べ替えなし");
  if (p.bit_rate > 0) {
    const std::string rate = std::to_string(p.bit_rate);
    set_option(name, c, "b", rate, "ビットレート");
    set_option(name, c, "maxrate", rate, "ビットレート");
    // The buffer holds 100 ms at the given rate: 8000000 bits per second give 800000 bits.
    set_option(name, c, "bufsize", std::to_string(vbv_buffer_bits(p.bit_rate)), "ビットレート");
  }
  set_option(name, c, "g", std::to_string(rt::saturating_cast<int>(p.keyframe_interval)), "GOP");
}

rt::Result<av::FramePtr> nv12_frame(std::uint32_t w, std::uint32_t h) {
  av::FramePtr f(av_frame_alloc());
  if (!f) {
    return rt::Error("av_frame_alloc");
  }
  f->format = AV_PIX_FMT_NV12;
  f->width = static_cast<int>(w);
  f->height = static_cast<int>(h);
  // Alignment 0 lets libav choose the row padding, so a row may be longer than the width and
  // readers must go by linesize.
  if (int r = av_frame_get_buffer(f.get(), 0); r < 0) {
    return rt::errorf("av_frame_get_buffer: {}", av::error_text(r));
  }
  return f;
}

// Opens a VA-API device on the first render node that takes it.
rt::Result<av::BufferRefPtr> open_render_node() {
  for (int n = FIRST_RENDER_NODE; n <= LAST_RENDER_NODE; ++n) {
    const std::string path = render_node(n);
    // A node that is absent or lacks read and write permission is skipped, and so is one that
    // VA-API fails to open; the search then moves on.
    if (access(path.c_str(), R_OK | W_OK) != 0) {
      continue;
    }
    AVBufferRef* dev = nullptr;
    if (av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, path.c_str(), nullptr, 0) == 0) {
      return av::BufferRefPtr(dev);
    }
  }
  return rt::Error("VA-API のレンダーノードがありません");
}

}  // namespace

rt::Result<std::unique_ptr<VaapiEncoder>> VaapiEncoder::create(const EncoderParams& params) {
  av::route_logging();
  // Each handle is owned by `e` as soon as it exists, so an early return frees everything made so
  // far.
  std::unique_ptr<VaapiEncoder> e(new VaapiEncoder(params.width, params.height));
  const std::string& name = e->name();
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) {
    return rt::errorf("{} がありません", name);
  }
  e->ctx_.reset(avcodec_alloc_context3(codec));
  if (!e->ctx_) {
    return rt::Error("avcodec_alloc_context3");
  }
  AVCodecContext* c = e->ctx_.get();
  common_settings(name, c, params);
  auto dev = open_render_node();
  if (!dev) {
    return std::move(dev).error();
  }
  e->hw_device_ = std::move(*dev);
  e->hw_frames_.reset(av_hwframe_ctx_alloc(e->hw_device_.get()));
  if (!e->hw_frames_) {
    return rt::Error("av_hwframe_ctx_alloc");
  }
  // The pool's formats and size must be filled in before av_hwframe_ctx_init, which allocates from
  // them.
  auto* fc = reinterpret_cast<AVHWFramesContext*>(e->hw_frames_->data);
  fc->format = AV_PIX_FMT_VAAPI;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = static_cast<int>(params.width);
  fc->height = static_cast<int>(params.height);
  fc->initial_pool_size = 4;
  if (int r = av_hwframe_ctx_init(e->hw_frames_.get()); r < 0) {
    return rt::errorf("av_hwframe_ctx_init: {}", av::error_text(r));
  }
  c->pix_fmt = AV_PIX_FMT_VAAPI;
  // The context gets a reference of its own, released with the context; it must be in place before
  // avcodec_open2, as must the options.
  c->hw_frames_ctx = av_buffer_ref(e->hw_frames_.get());
  if (c->hw_frames_ctx == nullptr) {
    return rt::Error("av_buffer_ref");
  }
  set_option(name, c->priv_data, "profile", "constrained_baseline", "Constrained Baseline");
  // One picture in, its packet out: no pipelining across pictures.
  set_option(name, c->priv_data, "async_depth", "1", "リアルタイム");
  e->hw_frame_.reset(av_frame_alloc());
  if (!e->hw_frame_) {
    return rt::Error("av_frame_alloc");
  }
  if (int r = avcodec_open2(c, codec, nullptr); r < 0) {
    return rt::errorf("avcodec_open2: {}", av::error_text(r));
  }
  auto frame = nv12_frame(params.width, params.height);
  if (!frame) {
    return std::move(frame).error();
  }
  e->frame_ = std::move(*frame);
  e->packet_.reset(av_packet_alloc());
  if (!e->packet_) {
    return rt::Error("av_packet_alloc");
  }
  return e;
}

rt::Result<void> VaapiEncoder::take(const EncInput& in) {
  if (auto ok = check_input(in, width(), height()); !ok) {
    return ok;
  }
  AVFrame* f = frame_.get();
  // If the codec side still shares the buffer, this moves the frame to a copy with the same
  // pixels, so the unchanged areas survive. The plane pointers are read only afterwards because
  // they may have moved.
  if (int r = av_frame_make_writable(f); r < 0) {
    return rt::errorf("av_frame_make_writable: {}", av::error_text(r));
  }
  const Nv12Planes planes{f->data[0], static_cast<std::size_t>(f->linesize[0]), f->data[1],
                          static_cast<std::size_t>(f->linesize[1])};
  update_nv12(in, width(), height(), converted_, planes);
  converted_ = true;
  return {};
}

rt::Result<std::vector<std::uint8_t>> VaapiEncoder::encode(bool keyframe) {
  if (!converted_) {
    return rt::Error("no picture taken to encode");
  }
  AVFrame* f = frame_.get();
  // The counter advances even when a later step fails, so no timestamp is used twice.
  f->pts = frame_index_++;
  f->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  // Drops our hold on the previous surface so it can return to the pool, and leaves the frame
  // blank for the next one.
  av_frame_unref(hw_frame_.get());
  if (int r = av_hwframe_get_buffer(hw_frames_.get(), hw_frame_.get(), 0); r < 0) {
    return rt::errorf("av_hwframe_get_buffer: {}", av::error_text(r));
  }
  if (int r = av_hwframe_transfer_data(hw_frame_.get(), f, 0); r < 0) {
    return rt::errorf("av_hwframe_transfer_data: {}", av::error_text(r));
  }
  // The transfer copies pixels only, so the timestamp and picture type are carried over by hand.
  hw_frame_->pts = f->pts;
  hw_frame_->pict_type = f->pict_type;
  if (int r = avcodec_send_frame(ctx_.get(), hw_frame_.get()); r < 0) {
    return rt::errorf("avcodec_send_frame: {}", av::error_text(r));
  }
  raw_.clear();
  for (;;) {
    int r = avcodec_receive_packet(ctx_.get(), packet_.get());
    // EAGAIN means the codec wants another picture before it gives more output. If it comes first,
    // `raw_` stays empty.
    if (r == AVERROR(EAGAIN)) {
      break;
    }
    if (r < 0) {
      return rt::errorf("avcodec_receive_packet: {}", av::error_text(r));
    }
    raw_.insert(raw_.end(), packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_.get());
  }
  auto out = writer_.rewrite(raw_);
  if (!out) {
    qlog::warn(TARGET, "capture: {} の出力を読めません: {:#}", name(), out.error());
    return rt::errorf("{} のエンコードに失敗: {}", name(), -1);
  }
  return out;
}

}  // namespace capture::h264
