/*
 * Ties the lifetime of C library objects to unique_ptr: each deleter gives back one reference and
 * is skipped for null, so a handle must be given a reference its holder owns, not a borrowed one.
 */
#pragma once
// Owning handles for the GIO and GStreamer objects of the GNOME-Wayland backend.

#include <gio/gio.h>
#include <gst/gst.h>

#include <memory>

namespace platform::gnome {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using FdListPtr = std::unique_ptr<GUnixFDList, ObjectUnref>;

struct GstUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};
using ElementPtr = std::unique_ptr<GstElement, GstUnref>;

// A GstSample is a mini object, not a GstObject, so gst_object_unref does not fit it.
struct SampleUnref {
  void operator()(GstSample* s) const { gst_sample_unref(s); }
};
using SamplePtr = std::unique_ptr<GstSample, SampleUnref>;

struct MainContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using MainContextPtr = std::unique_ptr<GMainContext, MainContextUnref>;

}  // namespace platform::gnome
