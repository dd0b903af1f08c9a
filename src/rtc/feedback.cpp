/*
 * Feeds one stream's link reports into its rate control and publishes what comes out. RTCP packets
 * and transport-wide feedback structures are first parsed into plain reports without a lock; then
 * `control_` is updated under `mu_`, and each such path ends in `publish`, which releases the lock
 * itself. Target and pace are mirrored in atomics, so the pacer and other readers get them without
 * waiting for `mu_`. The pacer reports its waits back the same lock-free way, and they show up in
 * the periodic log line.
 */
#include "rtc/feedback.h"

#include <gst/rtp/gstrtcpbuffer.h>

#include <cstring>

#include <fmt/format.h>

#include "rt/logging.h"
#include "rtc/stream.h"

namespace rtc {

namespace {

// A statistics line per phone at most this often, as the encoder's.
constexpr auto LOG_EVERY = std::chrono::seconds(5);

// RTP time of the video clock: 90 kHz.
constexpr double RTP_TICKS_PER_MS = 90.0;

// REMB (draft-alvestrand-rmcat-remb): "REMB", the SSRC count, a 6-bit
// exponent and an 18-bit mantissa.
std::optional<std::uint64_t> read_remb(const guint8* fci, std::size_t bytes) {
  // The fixed part of a REMB is 8 bytes, so a shorter FCI is refused before any byte of it is
  // read.
  if (bytes < 8 || std::memcmp(fci, "REMB", 4) != 0) {
    return std::nullopt;
  }
  const unsigned exp = fci[5] >> 2;
  // Example: fci[5] = 0x0B with fci[6] and fci[7] zero gives exponent 2 and mantissa 3 << 16 =
  // 196608, so 196608 << 2 = 786432 bit/s.
  const std::uint64_t mantissa = ((fci[5] & 3u) << 16) | (fci[6] << 8) | fci[7];
  // Six bits could ask for a shift of 63; with 40 as the most, the 18-bit mantissa needs at most
  // 58 bits and the result fits in 64.
  if (exp > 40) {
    return std::nullopt;  // no link carries that
  }
  return mantissa << exp;
}

// The structures of a GValueArray field (the type GStreamer 1.22 still uses
// for the list, deprecated in GLib).
std::vector<const GstStructure*> structures_of(const GValue* v) {
  std::vector<const GstStructure*> out;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (v == nullptr || G_VALUE_TYPE(v) != g_value_array_get_type()) {
    return out;
  }
  // The array and its structures are borrowed from the GValue: the returned pointers hold only
  // while the structure that owns `v` lives.
  auto* list = static_cast<GValueArray*>(g_value_get_boxed(v));
  for (guint i = 0; list != nullptr && i < list->n_values; ++i) {
    const GValue* item = g_value_array_get_nth(list, i);
    if (item != nullptr && GST_VALUE_HOLDS_STRUCTURE(item)) {
      out.push_back(gst_value_get_structure(item));
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  return out;
}

}  // namespace

std::vector<PacketReport> twcc_packets(const GstStructure* packets) {
  std::vector<PacketReport> out;
  if (packets == nullptr || !gst_structure_has_name(packets, "RTPTWCCPackets")) {
    return out;
  }
  for (const GstStructure* s : structures_of(gst_structure_get_value(packets, "packets"))) {
    guint64 local = GST_CLOCK_TIME_NONE;
    guint64 remote = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    if (!gst_structure_get_uint64(s, "local-ts", &local) || !GST_CLOCK_TIME_IS_VALID(local)) {
      continue;  // not one we sent (or already forgotten)
    }
    gst_structure_get_uint64(s, "remote-ts", &remote);
    gst_structure_get_uint(s, "size", &size);
    gst_structure_get_boolean(s, "lost", &lost);
    PacketReport p;
    // GStreamer counts in nanoseconds, the reports in microseconds: 1234567 ns becomes 1234 µs.
    p.sent = std::chrono::microseconds(static_cast<std::int64_t>(local / 1000));
    // A lost packet, or one without a valid receive time, stays in the list with its arrival left
    // unset.
    if (lost == FALSE && GST_CLOCK_TIME_IS_VALID(remote)) {
      p.arrived = std::chrono::microseconds(static_cast<std::int64_t>(remote / 1000));
    }
    p.size = size;
    out.push_back(p);
  }
  return out;
}

RtcpReport read_rtcp(GstBuffer* rtcp, std::uint32_t ssrc) {
  RtcpReport r;
  GstRTCPBuffer buf = GST_RTCP_BUFFER_INIT;
  // The reduced check also accepts feedback sent on its own, without a leading sender or receiver
  // report. A null or malformed buffer gives a report with all fields empty, which `on_rtcp` takes
  // as nothing to do.
  if (rtcp == nullptr || !gst_rtcp_buffer_validate_reduced(rtcp) || !gst_rtcp_buffer_map(rtcp, GST_MAP_READ, &buf)) {
    return r;
  }
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&buf, &packet); more != FALSE;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
    if (type == GST_RTCP_TYPE_RR || type == GST_RTCP_TYPE_SR) {
      const guint count = gst_rtcp_packet_get_rb_count(&packet);
      for (guint i = 0; i < count; ++i) {
        guint32 block_ssrc = 0;
        guint8 fraction = 0;
        gint32 packets_lost = 0;
        guint32 highest = 0;
        guint32 jitter = 0;
        guint32 lsr = 0;
        guint32 dlsr = 0;
        gst_rtcp_packet_get_rb(&packet, i, &block_ssrc, &fraction, &packets_lost, &highest, &jitter, &lsr, &dlsr);
        // Blocks about other streams are skipped; should several match, the last one counts.
        if (block_ssrc == ssrc) {
          // The fraction is in 256ths (64 means 0.25) and the jitter in RTP ticks (900 means 10
          // ms).
          r.fraction_lost = fraction / 256.0;
          r.jitter_ms = jitter / RTP_TICKS_PER_MS;
        }
      }
    } else if (type == GST_RTCP_TYPE_PSFB) {
      if (gst_rtcp_packet_fb_get_type(&packet) == GST_RTCP_PSFB_TYPE_AFB) {
        // REMB names its streams in its FCI; its media SSRC is 0.
        const std::size_t bytes = std::size_t{gst_rtcp_packet_fb_get_fci_length(&packet)} * 4;
        if (auto remb = read_remb(gst_rtcp_packet_fb_get_fci(&packet), bytes)) {
          r.remb = remb;
        }
      }
    }
  }
  gst_rtcp_buffer_unmap(&buf);
  return r;
}

// The atomics start from `control_`, so it has to stay declared before them in the class: members
// are initialised in declaration order.
LinkFeedback::LinkFeedback(std::string id, std::uint32_t ssrc, RateLimits limits, Hooks hooks)
    : id_(std::move(id)),
      ssrc_(ssrc),
      hooks_(std::move(hooks)),
      control_(limits, RateClock::now()),
      target_(control_.target()),
      pace_rate_(control_.pacing().rate),
      pace_burst_(control_.pacing().burst) {}

// Returns with `lock` released, so a caller must not touch guarded state afterwards.
void LinkFeedback::publish(std::unique_lock<std::mutex>& lock) {
  const std::uint32_t target = control_.target();
  const Pacing p = control_.pacing();
  pace_rate_.store(p.rate);
  pace_burst_.store(p.burst);
  const auto now = RateClock::now();
  std::optional<std::string> line;
  // With no earlier line the first update logs at once.
  if (!last_log_ || now - *last_log_ >= LOG_EVERY) {
    last_log_ = now;
    // Taking the longest wait also resets it, so each line covers only the time since the one
    // before; 12500000 ns prints as 12.5 ms.
    line = fmt::format("{}, paced {:.1f} ms at most", control_.describe(),
                       static_cast<double>(longest_wait_ns_.exchange(0)) / 1e6);
  }
  const bool changed = target_.exchange(target) != target;
  // Logging and the hook run without `mu_`; a hook that calls back into this object would
  // otherwise deadlock.
  lock.unlock();
  if (line) {
    qlog::info(LOG_TARGET, "rtc[{}]: 送信レート {}", id_, *line);
  }
  if (changed && hooks_.on_target) {
    hooks_.on_target(target);
  }
}

void LinkFeedback::note_pacing_wait(std::chrono::nanoseconds wait) {
  std::int64_t seen = longest_wait_ns_.load();
  // A failed exchange reloads `seen`, so the loop ends either with our wait stored or with a
  // longer one found there.
  while (wait.count() > seen && !longest_wait_ns_.compare_exchange_weak(seen, wait.count())) {
  }
}

void LinkFeedback::on_receiver_report(double fraction_lost, double jitter_ms) {
  std::unique_lock lock(mu_);
  control_.on_receiver_report(fraction_lost, jitter_ms, RateClock::now());
  publish(lock);
}

void LinkFeedback::on_transport_feedback(const std::vector<PacketReport>& packets) {
  std::unique_lock lock(mu_);
  control_.on_transport_feedback(packets, RateClock::now());
  publish(lock);
}

void LinkFeedback::on_rtcp(GstBuffer* rtcp) {
  const RtcpReport r = read_rtcp(rtcp, ssrc_);
  // One compound packet may hold both a REMB and a report block. Each update takes the lock anew,
  // because `publish` gives it back and `on_receiver_report` locks the non-recursive `mu_` itself.
  if (r.remb) {
    std::unique_lock lock(mu_);
    control_.on_remb(*r.remb, RateClock::now());
    publish(lock);
  }
  if (r.fraction_lost) {
    qlog::debug(LOG_TARGET, "rtc[{}]: 受信報告 損失 {:.1f} %、ジッター {:.1f} ms", id_, 100 * *r.fraction_lost,
                r.jitter_ms.value_or(0));
    on_receiver_report(*r.fraction_lost, r.jitter_ms.value_or(0));
  }
}

void LinkFeedback::on_twcc_packets(const GstStructure* packets) {
  auto reports = twcc_packets(packets);
  if (!reports.empty()) {
    on_transport_feedback(reports);
  }
}

}  // namespace rtc
