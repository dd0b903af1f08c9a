#pragma once
// Owning handles for GLib's own allocations (text from g_malloc, GError), for
// every module that calls a GLib-based library: GStreamer, GTK and WebKit, the
// X11 backend's Base64.

#include <memory>

#include <glib.h>

namespace platform::glib {

struct Free {
  void operator()(gpointer p) const { g_free(p); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Text, or any other block, that the caller must g_free.
template <class T = gchar>
using Owned = std::unique_ptr<T, Free>;
using CharsPtr = Owned<gchar>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

}  // namespace platform::glib
