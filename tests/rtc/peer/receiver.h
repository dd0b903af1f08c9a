#pragma once
// The phone's side in one process: a webrtcbin that offers receive-only H.264
// (or whatever caps it is given) and a "ctl" data channel, with all its
// candidates, and collects what arrives. Blocking calls, for test threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "rtc/gst.h"

namespace rtc_test {

inline constexpr int PLAYOUT_EXT_ID = 4;
inline constexpr int TWCC_EXT_ID = 5;

// What a browser offers for transport-wide congestion control, as Chromium
// does: the sequence-number extension and "transport-cc" feedback.
inline constexpr const char* TWCC_CAPS =
    ",extmap-5=(string)http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01,"
    "rtcp-fb-transport-cc=(boolean)true";

struct ReceiverConfig {
  std::string video_caps =
      "application/x-rtp,media=video,encoding-name=H264,payload=102,clock-rate=90000,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f,level-asymmetry-allowed=(string)1,"
      "extmap-4=(string)http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  std::string channel_label = "ctl";
};

class Receiver {
 public:
  explicit Receiver(ReceiverConfig config = {});
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The complete offer (waits for ICE gathering).
  std::string offer();
  void apply_answer(const std::string& sdp);

  bool wait_connected(std::chrono::milliseconds limit);
  bool wait_channel_open(std::chrono::milliseconds limit);
  // Until the channel was closed (by either side).
  bool wait_channel_closed(std::chrono::milliseconds limit);
  // Waits until at least `n` access units arrived.
  bool wait_frames(std::size_t n, std::chrono::milliseconds limit);

  // From now on this share of the RTP packets that arrive is lost on the way
  // (taken out before the receiver sees them; RTCP and the rest pass).
  void drop_share(double share);

  // Each returns why the channel refused the message, empty when it took it.
  std::string send_text(const std::string& text);
  std::string send_bytes(const std::string& bytes);
  void close_channel();

  std::vector<std::vector<std::uint8_t>> frames();
  std::size_t packets();
  std::size_t packets_with_zero_playout_delay();
  std::size_t packets_with_twcc_seqnum();
  GstWebRTCPeerConnectionState connection_state();

 private:
  static void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer self);
  static GstPadProbeReturn on_rtp(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn on_wire(GstPad* pad, GstPadProbeInfo* info, gpointer self);
  static GstFlowReturn on_sample(GstElement* sink, gpointer self);
  static void on_channel_open(GstWebRTCDataChannel* ch, gpointer self);
  static void on_channel_close(GstWebRTCDataChannel* ch, gpointer self);
  static void on_state(GstElement* webrtc, GParamSpec*, gpointer self);
  static void on_gathering(GstElement* webrtc, GParamSpec*, gpointer self);
  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred);

  std::mutex mu_;
  std::condition_variable cv_;
  rtc::gst::ElementPtr pipeline_;
  GstElement* webrtc_ = nullptr;
  rtc::gst::DataChannelPtr channel_;
  bool channel_open_ = false;
  bool channel_closed_ = false;
  bool gathered_ = false;
  GstWebRTCPeerConnectionState state_ = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::size_t packets_ = 0;
  std::size_t with_delay_ = 0;
  std::size_t with_twcc_ = 0;
  bool wire_watched_ = false;
  double drop_share_ = 0;
  double drop_debt_ = 0;
};

}  // namespace rtc_test
