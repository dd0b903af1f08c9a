// The hardware encoder module's one exported symbol, the table of its entry
// points, and its way into the program's log: the program hands over its
// pipeline's two entry points when it loads the module, and the module's
// log calls go there instead of to a pipeline of its own.
#include "capture/h264/hardware.h"
#include "capture/h264/vaapi/vaapi_encoder.h"
#include "rt/logging.h"

namespace {

qlog::Sink& program_log() {
  static qlog::Sink sink;
  return sink;
}

void connect_log(const qlog::Sink& sink) { program_log() = sink; }

rt::Result<capture::h264::PictureEncoderPtr> open(const capture::h264::EncoderParams& params) {
  auto made = capture::h264::VaapiEncoder::create(params);
  if (!made) {
    return std::move(made).error();
  }
  return capture::h264::PictureEncoderPtr(std::move(*made));
}

constexpr capture::h264::HardwareModule ENTRIES{
    .connect_log = connect_log,
    .open = open,
};

}  // namespace

namespace qlog {

bool enabled(Level level, std::string_view target) {
  const Sink& sink = program_log();
  return sink.enabled != nullptr && sink.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::string_view forwarded_target) {
  const Sink& sink = program_log();
  if (sink.write != nullptr) {
    sink.write(level, target, message, forwarded_target);
  }
}

}  // namespace qlog

extern "C" __attribute__((visibility("default"))) const capture::h264::HardwareModule* quillmar_vaapi_module() {
  return &ENTRIES;
}
