/*
 * Turns a run of synthetic grey pictures into H.264 bytes through libavcodec. The constructor
 * opens the encoder and allocates one frame and one packet, which encode() reuses for every
 * picture. The counter pts_ sets both timestamp and brightness, so calls must not overlap.
 */
#include "x264.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/opt.h>
}

namespace rtc_test {

X264::X264(int width, int height) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    throw std::runtime_error("libx264 missing");
  }
  ctx_.reset(avcodec_alloc_context3(codec));
  ctx_->width = width;
  ctx_->height = height;
  ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx_->time_base = {1, 30};
  ctx_->framerate = {30, 1};
  ctx_->gop_size = 300;
  ctx_->max_b_frames = 0;
  ctx_->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
  av_opt_set(ctx_->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx_->priv_data, "profile", "baseline", 0);
  av_opt_set_int(ctx_->priv_data, "forced-idr", 1, 0);
  if (avcodec_open2(ctx_.get(), codec, nullptr) < 0) {
    throw std::runtime_error("libx264 did not open");
  }
  frame_.reset(av_frame_alloc());
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = width;
  frame_->height = height;
  av_frame_get_buffer(frame_.get(), 0);
  pkt_.reset(av_packet_alloc());
}

Encoded X264::encode(bool keyframe) {
  // The encoder may still hold a reference to the previous picture's buffer, which must not be
  // painted over.
  av_frame_make_writable(frame_.get());
  // Picture 0 gets 16, picture 1 gets 23, and picture 29 wraps to 19. The row offset below adds at
  // most 15, so the brightest row is 230 and fits a byte.
  auto luma = static_cast<std::uint8_t>(16 + (pts_ * 7) % 200);
  for (int y = 0; y < frame_->height; ++y) {
    std::memset(frame_->data[0] + y * frame_->linesize[0], luma + (y % 16), frame_->width);
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < frame_->height / 2; ++y) {
      std::memset(frame_->data[p] + y * frame_->linesize[p], 128, frame_->width / 2);
    }
  }
  frame_->pts = pts_++;
  frame_->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(ctx_.get(), frame_.get()) < 0) {
    throw std::runtime_error("send_frame");
  }
  Encoded out;
  while (avcodec_receive_packet(ctx_.get(), pkt_.get()) == 0) {
    out.bytes.insert(out.bytes.end(), pkt_->data, pkt_->data + pkt_->size);
    out.keyframe = out.keyframe || (pkt_->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(pkt_.get());
  }
  return out;
}

}  // namespace rtc_test
