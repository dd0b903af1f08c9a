#include "capture/h264/x264_encoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "capture/h264/nv12.h"
#include "capture/h264/rate.h"
#include "rt/cpus.h"
#include "rt/logging.h"
#include "rt/numeric.h"

extern "C" {
#include <x264.h>
}

namespace capture::h264 {

namespace {

constexpr std::string_view TARGET = "quillmar::capture::h264";

static_assert(X264_MBINFO_CONSTANT == 1, "unchanged_macroblocks gives 1 for an unchanged block");

void log_line(void*, int level, const char* format, va_list args) {
  if (level > X264_LOG_WARNING) {
    return;
  }
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  auto lvl = level <= X264_LOG_ERROR ? qlog::Level::Error : qlog::Level::Warn;
  qlog::log(lvl, TARGET, "capture: libx264: {}", text);
}

// The rate and the VBV that caps each picture's size (kbit and kbit/s). The
// VBV's rate is a quarter above the mean: at exactly the mean libx264 would
// also keep the buffer from filling up, spending the bits a still screen does
// not need on coding unchanged blocks again.
void set_rate(x264_param_t& param, std::uint32_t bit_rate) {
  const int kbps = rt::saturating_cast<int>(std::max<std::uint32_t>(bit_rate / 1000, 1));
  param.rc.i_bitrate = kbps;
  param.rc.i_vbv_max_bitrate = rt::saturating_cast<int>(std::int64_t{kbps} * 5 / 4);
  param.rc.i_vbv_buffer_size = rt::saturating_cast<int>(std::max<std::uint32_t>(vbv_buffer_bits(bit_rate) / 1000, 1));
}

rt::Result<x264_param_t> settings(const EncoderParams& p) {
  x264_param_t param;
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
    return rt::Error("libx264 has no preset ultrafast/zerolatency");
  }
  const int fps = rt::saturating_cast<int>(std::max<std::uint32_t>(p.fps, 1));
  param.i_width = rt::saturating_cast<int>(p.width);
  param.i_height = rt::saturating_cast<int>(p.height);
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = static_cast<std::uint32_t>(fps);
  param.i_fps_den = 1;
  param.i_timebase_num = 1;
  param.i_timebase_den = static_cast<std::uint32_t>(fps);
  param.i_threads = p.threads > 0 ? p.threads : encoder_threads_for(p.width, p.height, rt::usable_cpus());
  // One slice a thread, encoded side by side within the picture: latency
  // stays one picture (frame threads would add one each).
  param.b_sliced_threads = 1;
  param.i_bframe = 0;
  param.i_keyint_max = rt::saturating_cast<int>(p.keyframe_interval);
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  // The converter writes BT.601 video range; say so in the stream.
  param.vui.b_fullrange = 0;
  param.vui.i_colmatrix = 6;  // SMPTE 170M
  if (p.bit_rate > 0) {
    param.rc.i_rc_method = X264_RC_ABR;
    set_rate(param, p.bit_rate);
  }
  // Unchanged macroblocks are told with each picture.
  param.analyse.b_mb_info = 1;
  param.pf_log = log_line;
  param.i_log_level = X264_LOG_WARNING;
  if (x264_param_apply_profile(&param, "baseline") < 0) {
    return rt::Error("libx264 refuses the Baseline profile");
  }
  return param;
}

// The pixels a picture brings to convert (overlaps counted twice).
std::uint64_t changed_pixels(const EncInput& in, bool partial) {
  if (!partial) {
    return std::uint64_t{in.width} * in.height;
  }
  std::uint64_t n = 0;
  for (const Rect& r : *in.changed) {
    n += std::uint64_t{r.width} * r.height;
  }
  return n;
}

}  // namespace

void X264Closer::operator()(x264_t* encoder) const { x264_encoder_close(encoder); }

int encoder_threads_for(std::uint32_t width, std::uint32_t height, unsigned usable) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const auto wanted = static_cast<unsigned>((pixels + PIXELS_PER_THREAD - 1) / PIXELS_PER_THREAD);
  return static_cast<int>(std::clamp(wanted, 1u, std::clamp(usable, 1u, MOST_THREADS)));
}

X264Encoder::X264Encoder(X264Ptr encoder, std::uint32_t width, std::uint32_t height, unsigned threads)
    : PictureEncoder("libx264", width, height),
      encoder_(std::move(encoder)),
      bands_(threads > 1 ? std::make_unique<WorkerPool>(threads) : nullptr),
      luma_(std::size_t{width} * height),
      chroma_(std::size_t{width} * height / 2) {}

rt::Result<std::unique_ptr<X264Encoder>> X264Encoder::create(const EncoderParams& params) {
  // Refused here, not by x264_encoder_open: libx264 164 leaks its copy of the
  // parameters when it refuses them.
  if (params.width == 0 || params.height == 0 || params.width % 2 != 0 || params.height % 2 != 0) {
    return rt::errorf("libx264 cannot encode {}x{} (4:2:0 needs even sides)", params.width, params.height);
  }
  auto param = settings(params);
  if (!param) {
    return std::move(param).error();
  }
  X264Ptr encoder(x264_encoder_open(&*param));
  if (!encoder) {
    return rt::errorf("x264_encoder_open refuses {}x{}", params.width, params.height);
  }
  const auto threads = static_cast<unsigned>(std::max(param->i_threads, 1));
  return std::unique_ptr<X264Encoder>(new X264Encoder(std::move(encoder), params.width, params.height, threads));
}

bool X264Encoder::set_bit_rate(std::uint32_t bit_rate) {
  x264_param_t param;
  x264_encoder_parameters(encoder_.get(), &param);
  if (param.rc.i_rc_method != X264_RC_ABR || bit_rate == 0) {
    return false;  // opened without a rate: its VBV cannot be switched on now
  }
  set_rate(param, bit_rate);
  return x264_encoder_reconfig(encoder_.get(), &param) == 0;
}

rt::Result<void> X264Encoder::take(const EncInput& in) {
  if (auto ok = check_input(in, width(), height()); !ok) {
    return ok;
  }
  const Nv12Planes planes{luma_.data(), width(), chroma_.data(), width()};
  const bool partial = converted_ && in.changed;
  if (bands_ && changed_pixels(in, partial) >= BANDED_FROM_PIXELS) {
    const auto bands = row_bands(height(), bands_->size());
    bands_->run(bands.size(), [&](std::size_t i, unsigned) {
      update_nv12_rows(in, width(), height(), converted_, bands[i], planes);
    });
  } else {
    update_nv12(in, width(), height(), converted_, planes);
  }
  converted_ = true;
  if (!partial) {
    unchanged_.reset();
  } else if (unchanged_) {
    const std::vector<std::uint8_t> now = unchanged_macroblocks(*in.changed, width(), height());
    for (std::size_t i = 0; i < now.size(); ++i) {
      (*unchanged_)[i] &= now[i];
    }
  }
  return {};
}

rt::Result<std::vector<std::uint8_t>> X264Encoder::encode(bool keyframe) {
  if (!converted_) {
    return rt::Error("no picture taken to encode");
  }
  const std::uint32_t w = width();
  x264_picture_t pic;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  pic.img.plane[0] = luma_.data();
  pic.img.i_stride[0] = static_cast<int>(w);
  pic.img.plane[1] = chroma_.data();
  pic.img.i_stride[1] = static_cast<int>(w);
  pic.i_pts = frame_index_++;
  pic.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  if (unchanged_ && !keyframe) {
    // libx264 frees the map once it is done with the picture.
    auto* map = static_cast<std::uint8_t*>(std::malloc(unchanged_->size()));
    if (map != nullptr) {
      std::memcpy(map, unchanged_->data(), unchanged_->size());
      pic.prop.mb_info = map;
      pic.prop.mb_info_free = std::free;
    }
  }
  // From here on, what changes is told against this picture.
  unchanged_ = unchanged_macroblocks({}, w, height());

  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  const int bytes = x264_encoder_encode(encoder_.get(), &nals, &count, &pic, &out);
  if (bytes < 0) {
    unchanged_.reset();
    return rt::errorf("x264_encoder_encode: {}", bytes);
  }
  if (bytes == 0 || count == 0) {
    return std::vector<std::uint8_t>{};
  }
  // The payloads of one call lie one after the other.
  auto au = writer_.rewrite(std::span<const std::uint8_t>(nals[0].p_payload, static_cast<std::size_t>(bytes)));
  if (!au) {
    return au.error().context("libx264's output cannot be read");
  }
  return au;
}

}  // namespace capture::h264
