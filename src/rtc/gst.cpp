/*
 * Starts GStreamer and turns its log output and errors into the application's own. `init` replaces
 * the default log function with `forward_gst` and GLib's default handler with `forward_glib`; both
 * check the bridge target's filter for each message before writing it. The filter's level at start
 * also sets GStreamer's threshold, so that unwanted messages are mostly stopped at their source.
 * The remaining helpers check for plugins and convert errors and SDP messages.
 */
#include "rtc/gst.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "rt/logging.h"

namespace rtc::gst {

namespace {

qlog::Level from_gst(GstDebugLevel level) {
  switch (level) {
    case GST_LEVEL_ERROR: return qlog::Level::Error;
    case GST_LEVEL_WARNING: return qlog::Level::Warn;
    case GST_LEVEL_INFO: return qlog::Level::Info;
    case GST_LEVEL_FIXME:
    case GST_LEVEL_DEBUG: return qlog::Level::Debug;
    // LOG, TRACE and MEMDUMP all end up here, as our log has nothing finer than Trace.
    default: return qlog::Level::Trace;
  }
}

// Trace stops at GST_LEVEL_LOG, which leaves GStreamer's still finer TRACE and MEMDUMP output off.
GstDebugLevel to_gst(qlog::Level level) {
  switch (level) {
    case qlog::Level::Trace: return GST_LEVEL_LOG;
    case qlog::Level::Debug: return GST_LEVEL_DEBUG;
    case qlog::Level::Info: return GST_LEVEL_INFO;
    case qlog::Level::Warn: return GST_LEVEL_WARNING;
    case qlog::Level::Error: return GST_LEVEL_ERROR;
    case qlog::Level::Off: return GST_LEVEL_NONE;
  }
  return GST_LEVEL_WARNING;
}

// The most verbose level the filter lets through for forwarded events.
qlog::Level bridge_level() {
  // Goes from most to least verbose, so the first level enabled is the answer.
  for (auto l : {qlog::Level::Trace, qlog::Level::Debug, qlog::Level::Info, qlog::Level::Warn, qlog::Level::Error}) {
    if (qlog::enabled(l, qlog::BRIDGE_TARGET)) {
      return l;
    }
  }
  return qlog::Level::Off;
}

void forward_gst(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                 GstDebugMessage* message, gpointer) {
  auto ql = from_gst(level);
  // Checked before the text is fetched, because GStreamer formats a message only when it is asked
  // for.
  if (!qlog::enabled(ql, qlog::BRIDGE_TARGET)) {
    return;
  }
  const gchar* text = gst_debug_message_get(message);
  const gchar* id = gst_debug_message_get_id(message);
  std::string target = fmt::format("gst::{}", gst_debug_category_get_name(category));
  std::string line = id != nullptr ? fmt::format("{}: {}", id, text != nullptr ? text : "")
                                   : std::string(text != nullptr ? text : "");
  qlog::write(ql, qlog::BRIDGE_TARGET, line, target);
}

void forward_glib(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  qlog::Level ql = qlog::Level::Debug;
  // The flags may carry fatal or recursion bits beside the level, so bits are tested instead of
  // comparing values, the most severe first.
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    ql = qlog::Level::Error;
  } else if ((flags & G_LOG_LEVEL_WARNING) != 0) {
    ql = qlog::Level::Warn;
  } else if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
    ql = qlog::Level::Info;
  }
  if (!qlog::enabled(ql, qlog::BRIDGE_TARGET)) {
    return;
  }
  std::string target = fmt::format("glib::{}", domain != nullptr ? domain : "default");
  qlog::write(ql, qlog::BRIDGE_TARGET, message != nullptr ? message : "", target);
}

}  // namespace

rt::Result<void> init() {
  static std::once_flag once;
  static std::optional<rt::Error> failure;
  // Concurrent callers wait here until the first is done; `failure` is static so that later calls
  // can return the same error.
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (gst_init_check(nullptr, nullptr, &raw) == FALSE) {
      GErrorPtr e(raw);
      failure = error_from(e.get(), "GStreamer を初期化できません");
      return;
    }
    gst_debug_remove_log_function(nullptr);  // the default one prints to stderr
    gst_debug_add_log_function(forward_gst, nullptr, nullptr);
    // GStreamer has read GST_DEBUG during its own start; setting a threshold now would override
    // what the user asked for.
    if (std::getenv("GST_DEBUG") == nullptr) {
      gst_debug_set_default_threshold(to_gst(bridge_level()));
    }
    g_log_set_default_handler(forward_glib, nullptr);
  });
  if (failure) {
    return *failure;
  }
  return rt::ok();
}

rt::Result<void> require_elements(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // The lookup returns a reference we own, released at the end of each round.
    std::unique_ptr<GstElementFactory, ObjectUnref> f(gst_element_factory_find(name));
    if (!f) {
      return rt::errorf("GStreamer の要素 {} がありません", name);
    }
  }
  return rt::ok();
}

rt::Error error_from(const GError* e, std::string fallback) {
  if (e == nullptr || e->message == nullptr) {
    return rt::Error(std::move(fallback));
  }
  return rt::Error(e->message);
}

std::string sdp_text(const GstSDPMessage* sdp) {
  // The text is newly allocated by GStreamer; the handle frees it after the copy.
  GCharPtr text(gst_sdp_message_as_text(sdp));
  return text ? std::string(text.get()) : std::string();
}

}  // namespace rtc::gst
