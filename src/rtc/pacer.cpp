/*
 * Implements a GStreamer element that spaces out packets with a token bucket and picks
 * transport-wide feedback out of the upstream events. For each packet the chain functions book
 * bytes with `reserve`, sleep in `wait_until` until its turn and push it on, all on the caller's
 * streaming thread. The pace is read from `LinkFeedback` for every packet, so a new rate applies
 * from the next one. A flush or a stop sets `flushing`, which wakes the sleeper and makes it give
 * up its data.
 */
#include "rtc/pacer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

namespace rtc {

namespace {

using PacerClock = std::chrono::steady_clock;

// Bytes the pacer may still let out at once; below zero, what the packets let
// out early owe the link.
struct TokenBucket {
  double bytes = 0;
  std::optional<PacerClock::time_point> last;

  // Takes `size` bytes out; how long the packet must wait for them.
  std::chrono::nanoseconds reserve(std::size_t size, const Pacing& p, PacerClock::time_point now) {
    // Rate 0 means no pacing, and leaving here also keeps the division below away from zero.
    if (p.rate == 0) {
      return {};
    }
    // Bits per second to bytes per nanosecond: 8000000 bit/s gives 0.001, one byte per
    // microsecond.
    const double per_ns = static_cast<double>(p.rate) / 8 / 1e9;
    if (last) {
      bytes += static_cast<double>((now - *last).count()) * per_ns;
    } else {
      // The first packet finds a full bucket, so a whole burst may leave at once.
      bytes = p.burst;
    }
    last = now;
    // Capped before the packet is taken out, so a long idle time saves up one burst at most.
    bytes = std::min<double>(bytes, p.burst);
    // Example at 8 Mbit/s with a burst of 3000 bytes and three packets of 1200 at the same moment:
    // 1800 and 600 are left after the first two, which go at once; the third brings -600 and waits
    // 600 µs.
    bytes -= static_cast<double>(size);
    if (bytes >= 0) {
      return {};
    }
    // The cap shortens only the wait: the debt stays in `bytes` in full and delays the packets
    // that follow.
    return std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(static_cast<std::int64_t>(-bytes / per_ns)),
                                              PACER_MAX_WAIT);
  }
};

// `mu` guards `flushing` and `bucket`. `feedback` is read without it, as `make_pacer` sets it
// before the element is handed out.
struct PacerState {
  std::shared_ptr<LinkFeedback> feedback;
  std::mutex mu;
  std::condition_variable cv;
  bool flushing = false;
  TokenBucket bucket;

  // When the packet of `size` bytes may go: now, or after its wait.
  PacerClock::time_point reserve(std::size_t size) {
    const Pacing p = feedback ? feedback->pacing() : Pacing{};
    std::lock_guard lk(mu);
    const auto now = PacerClock::now();
    const auto wait = bucket.reserve(size, p, now);
    if (feedback && wait.count() > 0) {
      feedback->note_pacing_wait(wait);
    }
    return now + wait;
  }

  // Waits until `at`; false when the element stops meanwhile.
  bool wait_until(PacerClock::time_point at) {
    std::unique_lock lk(mu);
    // A time already past returns without sleeping, but still reports a flush; the predicate also
    // absorbs spurious wake-ups.
    cv.wait_until(lk, at, [this] { return flushing; });
    return !flushing;
  }

  void set_flushing(bool on) {
    {
      // Changed under `mu`, so a waiter cannot test the flag, miss the notification and then sleep
      // its full time.
      std::lock_guard lk(mu);
      flushing = on;
    }
    cv.notify_all();
  }
};

}  // namespace

}  // namespace rtc

// The GObject type. Its C++ state lives in the instance: constructed in
// instance_init, destroyed in finalize (GLib allocates and frees the memory).
extern "C" {

// `parent` must stay the first member: casts between this type and GstElement rely on both having
// the same address.
struct QmPacer {
  GstElement parent;
  GstPad* sink;
  GstPad* src;
  rtc::PacerState state;
};

struct QmPacerClass {
  GstElementClass parent_class;
};

}  // extern "C"

// Generates `qm_pacer_get_type` and `qm_pacer_parent_class`, and ties in `qm_pacer_class_init` and
// `qm_pacer_init` by exactly these names.
G_DEFINE_TYPE(QmPacer, qm_pacer, GST_TYPE_ELEMENT)

namespace {

QmPacer* pacer_of(GstObject* parent) { return reinterpret_cast<QmPacer*>(parent); }

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

GstFlowReturn pace_chain(GstPad*, GstObject* parent, GstBuffer* buf) {
  QmPacer* self = pacer_of(parent);
  // The chain function owns `buf`: it is released here on a flush, otherwise the push takes it
  // over.
  if (!self->state.wait_until(self->state.reserve(gst_buffer_get_size(buf)))) {
    gst_buffer_unref(buf);
    return GST_FLOW_FLUSHING;
  }
  return gst_pad_push(self->src, buf);
}

// The packets of one list go out in runs: those whose turn has come together,
// each of the others after its wait.
GstFlowReturn pace_chain_list(GstPad*, GstObject* parent, GstBufferList* list) {
  QmPacer* self = pacer_of(parent);
  const guint n = gst_buffer_list_length(list);
  GstBufferList* run = gst_buffer_list_new_sized(n);
  GstFlowReturn ret = GST_FLOW_OK;
  for (guint i = 0; i < n && ret == GST_FLOW_OK; ++i) {
    GstBuffer* buf = gst_buffer_list_get(list, i);
    const auto at = self->state.reserve(gst_buffer_get_size(buf));
    if (at > std::chrono::steady_clock::now()) {
      // What is already due goes out before the sleep; it would otherwise sit through another
      // packet's wait. If the first two of four packets fit the burst, they leave as one run and
      // the third starts the next.
      if (gst_buffer_list_length(run) > 0) {
        ret = gst_pad_push_list(self->src, run);
        // The push took the old run, even on failure, so a new one is needed both for the next
        // packets and for the cleanup below.
        run = gst_buffer_list_new_sized(n - i);
      }
      if (ret == GST_FLOW_OK && !self->state.wait_until(at)) {
        ret = GST_FLOW_FLUSHING;
      }
    }
    // `list` keeps its own reference until the end, so the run takes another. After a flush the
    // packet is still added, and is freed with the run.
    gst_buffer_list_add(run, gst_buffer_ref(buf));
  }
  if (ret == GST_FLOW_OK) {
    ret = gst_pad_push_list(self->src, run);
  } else {
    gst_buffer_list_unref(run);
  }
  gst_buffer_list_unref(list);
  return ret;
}

gboolean sink_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  QmPacer* self = pacer_of(parent);
  // A flush start arrives on another thread while the streaming thread may be asleep. The flag is
  // set before the event travels on, so the sleeper leaves and frees the stream lock that the
  // flush stop needs.
  if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) {
    self->state.set_flushing(true);
  } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
    self->state.set_flushing(false);
  }
  return gst_pad_event_default(pad, parent, event);
}

gboolean src_event(GstPad* pad, GstObject* parent, GstEvent* event) {
  QmPacer* self = pacer_of(parent);
  // The event is only read here; the default handler below still passes it on upstream.
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && self->state.feedback) {
    const GstStructure* s = gst_event_get_structure(event);
    if (s != nullptr && gst_structure_has_name(s, "RTPTWCCPackets")) {
      self->state.feedback->on_twcc_packets(s);
    }
  }
  return gst_pad_event_default(pad, parent, event);
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  QmPacer* self = reinterpret_cast<QmPacer*>(element);
  // Both flags are set before the parent class acts: stopping deactivates the pads, which waits
  // for the streaming thread to leave, and starting activates them, after which a packet could be
  // refused as flushing.
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
    self->state.set_flushing(true);  // a packet waiting for its turn lets go
  } else if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    self->state.set_flushing(false);
  }
  return GST_ELEMENT_CLASS(qm_pacer_parent_class)->change_state(element, transition);
}

void finalize(GObject* object) {
  // The state was built by placement new, so its destructor is called by hand, before the parent's
  // finalize and the release of the memory.
  reinterpret_cast<QmPacer*>(object)->state.~PacerState();
  G_OBJECT_CLASS(qm_pacer_parent_class)->finalize(object);
}

}  // namespace

static void qm_pacer_class_init(QmPacerClass* klass) {
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Quillmar pacer", "Filter/Network/RTP",
                                        "Paces RTP packets and reads transport-wide feedback", "Quillmar");
  // Both overrides must chain up to the parent class, which does the actual state change and the
  // release of the element.
  element_class->change_state = change_state;
  G_OBJECT_CLASS(klass)->finalize = finalize;
}

static void qm_pacer_init(QmPacer* self) {
  // Comes first, since the pad functions set below use this state; GLib's zeroed memory alone is
  // no constructed mutex.
  new (&self->state) rtc::PacerState();
  self->sink = gst_pad_new_from_static_template(&sink_template, "sink");
  gst_pad_set_chain_function(self->sink, pace_chain);
  gst_pad_set_chain_list_function(self->sink, pace_chain_list);
  gst_pad_set_event_function(self->sink, sink_event);
  // The proxy flags pass caps, allocation and scheduling queries through, so the neighbours
  // negotiate as if the pacer were not there.
  GST_PAD_SET_PROXY_CAPS(self->sink);
  GST_PAD_SET_PROXY_ALLOCATION(self->sink);
  GST_PAD_SET_PROXY_SCHEDULING(self->sink);
  gst_element_add_pad(GST_ELEMENT(self), self->sink);
  self->src = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_event_function(self->src, src_event);
  GST_PAD_SET_PROXY_CAPS(self->src);
  GST_PAD_SET_PROXY_ALLOCATION(self->src);
  GST_PAD_SET_PROXY_SCHEDULING(self->src);
  gst_element_add_pad(GST_ELEMENT(self), self->src);
}

namespace rtc {

GstElement* make_pacer(std::shared_ptr<LinkFeedback> feedback) {
  auto* pacer = static_cast<QmPacer*>(g_object_new(qm_pacer_get_type(), nullptr));
  // Set while nobody else knows the element, which is why the streaming thread can read it without
  // a lock.
  pacer->state.feedback = std::move(feedback);
  return GST_ELEMENT(pacer);
}

}  // namespace rtc
