#pragma once
// A small libx264 encoder for the tests: grey pictures whose brightness
// changes every frame, as Annex-B access units with SPS and PPS before every
// keyframe.

#include <cstdint>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace rtc_test {

struct Encoded {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};

struct CtxFree {
  void operator()(AVCodecContext* c) const;
};
struct FrameFree {
  void operator()(AVFrame* f) const;
};
struct PacketFree {
  void operator()(AVPacket* p) const;
};

class X264 {
 public:
  X264(int width, int height);
  ~X264();
  X264(const X264&) = delete;
  X264& operator=(const X264&) = delete;

  // Encodes the next picture; `keyframe` forces an IDR.
  Encoded encode(bool keyframe = false);

 private:
  std::unique_ptr<AVCodecContext, CtxFree> ctx_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> pkt_;
  std::int64_t pts_ = 0;
};

// A libavcodec H.264 decoder counting the pictures it could decode.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes one access unit; false on a decoding error.
  bool decode(const std::vector<std::uint8_t>& au);
  int frames() const { return frames_; }
  int width() const { return width_; }

 private:
  std::unique_ptr<AVCodecContext, CtxFree> ctx_;
  std::unique_ptr<AVFrame, FrameFree> frame_;
  std::unique_ptr<AVPacket, PacketFree> pkt_;
  int frames_ = 0;
  int width_ = 0;
};

}  // namespace rtc_test
