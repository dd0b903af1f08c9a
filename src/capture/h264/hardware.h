#pragma once
// The hardware H.264 encoder is a module of its own, quillmar-vaapi.so:
// libavcodec's `h264_vaapi`, and the sixty-odd libraries libavcodec brings,
// are loaded only on a machine with a render node, so elsewhere none of them
// is mapped.

#include <string>

#include <fmt/format.h>

#include "capture/h264/picture_encoder.h"
#include "rt/error.h"
#include "rt/logging.h"

namespace capture::h264 {

struct HardwareModule {
  // Called once, first: the module writes through the program's log.
  void (*connect_log)(const qlog::Sink& sink);
  // An encoder on the first render node that takes one.
  rt::Result<PictureEncoderPtr> (*open)(const EncoderParams& params);
};

inline constexpr const char* HARDWARE_MODULE = "quillmar-vaapi.so";
inline constexpr const char* HARDWARE_MODULE_ENTRY = "quillmar_vaapi_module";

// The render nodes looked at, in order.
inline constexpr int FIRST_RENDER_NODE = 128;
inline constexpr int LAST_RENDER_NODE = 135;
inline std::string render_node(int n) { return fmt::format("/dev/dri/renderD{}", n); }

// Whether the machine has a render node this process may open.
bool vaapi_device_present();

// The module, loaded on the first call and kept; an error naming the module
// and the loader's reason when it cannot be.
rt::Result<const HardwareModule*> hardware_module();

}  // namespace capture::h264
