#pragma once
// Test helpers: made-up screen pictures and FFmpeg's own H.264 decoder (used
// by the encoder tests and by the WebRTC peer tests on what a receiver got).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/h264/vaapi/av.h"
#include "capture/common/shared.h"
#include "rt/error.h"

namespace capture::h264::testing {

// A picture that changes with `n`: a moving gradient and a moving block.
inline EncInput moving_picture(std::uint32_t w, std::uint32_t h, std::uint32_t n, bool bgra = false) {
  auto px = std::make_shared<rt::Buffer>(std::vector<std::uint8_t>(std::size_t{4} * w * h));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px->data() + (std::size_t{y} * w + x) * 4;
      const bool block = ((x + 3 * n) % w) < w / 4 && ((y + n) % h) < h / 4;
      p[0] = block ? 250 : static_cast<std::uint8_t>(x + n);
      p[1] = block ? 30 : static_cast<std::uint8_t>(y * 2);
      p[2] = block ? 60 : static_cast<std::uint8_t>(x + y + 5 * n);
      p[3] = 255;
    }
  }
  return EncInput{std::move(px), w, h, bgra};
}

// A screen of small dark glyphs on white, shifted by `n` pixels: the detail
// of a desktop of text, the heaviest keyframe a screen usually makes.
inline EncInput text_picture(std::uint32_t w, std::uint32_t h, std::uint32_t n = 0) {
  auto px = std::make_shared<rt::Buffer>(std::vector<std::uint8_t>(std::size_t{4} * w * h, 255));
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (std::uint32_t row = 4; row + 14 <= h; row += 18) {
    for (std::uint32_t col = 4 + n % 7; col + 6 <= w; col += 7) {
      const std::uint32_t glyph = next() >> 8;
      if (glyph % 9 == 0) {
        continue;  // a space
      }
      for (std::uint32_t y = 0; y < 12; ++y) {
        for (std::uint32_t x = 0; x < 5; ++x) {
          if (((glyph >> ((y * 5 + x) % 23)) & 1) != 0) {
            std::uint8_t* p = px->data() + (std::size_t{row + y} * w + col + x) * 4;
            p[0] = p[1] = p[2] = 30;
          }
        }
      }
    }
  }
  return EncInput{std::move(px), w, h, false};
}

inline EncInput solid_picture(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto px = std::make_shared<rt::Buffer>(std::vector<std::uint8_t>(std::size_t{4} * w * h));
  for (std::size_t i = 0; i < px->size(); i += 4) {
    (*px)[i] = r;
    (*px)[i + 1] = g;
    (*px)[i + 2] = b;
    (*px)[i + 3] = 255;
  }
  return EncInput{std::move(px), w, h, false};
}

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool key = false;
  std::uint8_t centre_luma = 0;
  std::vector<std::uint8_t> luma;  // width x height, row by row
};

// FFmpeg's H.264 decoder, fed one access unit at a time; errors are fatal
// (explode mode), so a broken stream cannot pass quietly.
class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_.reset(avcodec_alloc_context3(codec));
    ctx_->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->thread_count = 1;
    ok_ = avcodec_open2(ctx_.get(), codec, nullptr) == 0;
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
  }
  bool ok() const { return ok_; }

  // The pictures this access unit completed (one, with low delay).
  rt::Result<std::vector<DecodedPicture>> decode(const std::vector<std::uint8_t>& au) {
    packet_->data = const_cast<std::uint8_t*>(au.data());
    packet_->size = static_cast<int>(au.size());
    int r = avcodec_send_packet(ctx_.get(), packet_.get());
    packet_->data = nullptr;
    packet_->size = 0;
    if (r < 0) {
      return rt::errorf("avcodec_send_packet: {}", av::error_text(r));
    }
    std::vector<DecodedPicture> out;
    for (;;) {
      r = avcodec_receive_frame(ctx_.get(), frame_.get());
      if (r == AVERROR(EAGAIN)) {
        break;
      }
      if (r < 0) {
        return rt::errorf("avcodec_receive_frame: {}", av::error_text(r));
      }
      if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
        return rt::errorf("decode_error_flags {}, flags {}", frame_->decode_error_flags, frame_->flags);
      }
      DecodedPicture p;
      p.width = frame_->width;
      p.height = frame_->height;
      p.key = frame_->key_frame != 0;
      p.centre_luma = frame_->data[0][(frame_->height / 2) * frame_->linesize[0] + frame_->width / 2];
      p.luma.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
      for (int row = 0; row < p.height; ++row) {
        std::memcpy(p.luma.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(p.width),
                    frame_->data[0] + static_cast<std::ptrdiff_t>(row) * frame_->linesize[0],
                    static_cast<std::size_t>(p.width));
      }
      out.push_back(p);
      av_frame_unref(frame_.get());
    }
    return out;
  }

 private:
  av::CodecContextPtr ctx_;
  av::FramePtr frame_;
  av::PacketPtr packet_;
  bool ok_ = false;
};

inline bool starts_with_start_code(const std::vector<std::uint8_t>& d) {
  return d.size() > 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1;
}

// NAL unit types in order (4-byte start codes assumed).
inline std::vector<int> nal_types(const std::vector<std::uint8_t>& d) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 4 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) {
      types.push_back(d[i + 4] & 0x1f);
      i += 3;
    }
  }
  return types;
}

}  // namespace capture::h264::testing
