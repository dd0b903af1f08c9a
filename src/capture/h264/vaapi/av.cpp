/*
 * Passes libav's messages to the program's log, one log line per callback, once route_logging()
 * has installed the callback for the whole process.
 */
#include "capture/h264/vaapi/av.h"

#include <cstdarg>
#include <mutex>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "rt/logging.h"

namespace capture::h264::av {

namespace {

void log_callback(void* avcl, int level, const char* fmt, va_list args) {
  // libav's level numbers fall as severity rises, so a larger number than AV_LOG_WARNING is less
  // serious and is dropped.
  if (level > AV_LOG_WARNING) {
    return;
  }
  char line[1024];
  int prefix = 1;
  av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return;
  }
  auto lvl = level <= AV_LOG_ERROR ? qlog::Level::Error : qlog::Level::Warn;
  qlog::log(lvl, "quillmar::capture::h264", "capture: libav: {}", text);
}

}  // namespace

void route_logging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(log_callback); });
}

}  // namespace capture::h264::av
