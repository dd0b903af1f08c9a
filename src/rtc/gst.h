#pragma once
// Owning handles for the GStreamer and GLib objects of the WebRTC peers, and
// the one-time start of GStreamer with its debug output forwarded into our log.

#include <memory>
#include <string>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "platform/glib.h"
#include "rt/error.h"

namespace rtc::gst {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) {
      gst_object_unref(p);
    }
  }
};
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) {
      g_object_unref(p);
    }
  }
};
struct CapsUnref {
  void operator()(GstCaps* p) const { gst_caps_unref(p); }
};
struct StructureFree {
  void operator()(GstStructure* p) const { gst_structure_free(p); }
};
struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct SdpMessageFree {
  void operator()(GstSDPMessage* p) const { gst_sdp_message_free(p); }
};
struct SessionDescriptionFree {
  void operator()(GstWebRTCSessionDescription* p) const { gst_webrtc_session_description_free(p); }
};
struct MainLoopUnref {
  void operator()(GMainLoop* p) const { g_main_loop_unref(p); }
};

using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using PadPtr = std::unique_ptr<GstPad, ObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, ObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using SessionDescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, SessionDescriptionFree>;
using TransceiverPtr = std::unique_ptr<GstWebRTCRTPTransceiver, ObjectUnref>;
using DataChannelPtr = std::unique_ptr<GstWebRTCDataChannel, GObjectUnref>;
using IcePtr = std::unique_ptr<GstWebRTCICE, ObjectUnref>;
using GErrorPtr = platform::glib::ErrorPtr;
using GCharPtr = platform::glib::CharsPtr;
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

// Starts GStreamer once per process (later calls return the first outcome)
// and forwards its debug output and GLib's log into our log under the bridge
// target ("gst::<category>", "glib::<domain>").
rt::Result<void> init();

// The plugins the peers need ("webrtcbin", "appsrc", ...): an error naming
// the first one missing.
rt::Result<void> require_elements(std::initializer_list<const char*> names);

// An rt::Error from a GError (its message), or `fallback` when there is none.
rt::Error error_from(const GError* e, std::string fallback);

// The text of an SDP message.
std::string sdp_text(const GstSDPMessage* sdp);

}  // namespace rtc::gst
