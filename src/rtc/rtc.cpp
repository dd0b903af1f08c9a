/*
 * Turns a phone's SDP offer into a running peer connection and keeps it until it ends. An answer
 * first closes the peer stored under the same id, then checks the offer, builds and negotiates a
 * new peer, stores it in the map and spawns a connection task. That task waits for the connection,
 * streams samples, tears the peer down and clears what the link left behind. The map has an async
 * lock, while link rates sit under a plain mutex, and the lowest of them becomes the encoder's
 * limit.
 */
#include "rtc/rtc.h"

#include <cstdlib>
#include <random>

#include "capture/h264/rate.h"
#include "rt/logging.h"
#include "rt/text.h"
#include "rtc/feedback.h"
#include "rtc/gst.h"
#include "rtc/peer.h"
#include "rtc/sdp.h"
#include "rtc/stream.h"

namespace rtc {

namespace {

constexpr std::size_t ERROR_TEXT_LIMIT = 160;

// GStreamer accepts almost any text as SDP; an offer must at least start like
// one and describe some media.
rt::Result<gst::SdpMessagePtr> parse_offer(const std::string& text) {
  auto lines = sdp_lines(text);
  if (lines.empty() || lines.front() != "v=0") {
    return rt::Error("offer の SDP", rt::Error("v=0 で始まっていません"));
  }
  bool media = false;
  for (auto l : lines) {
    media = media || l.substr(0, 2) == "m=";
  }
  if (!media) {
    return rt::Error("offer の SDP", rt::Error("m= の行がありません"));
  }
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || raw == nullptr) {
    // The raw message has no owner until it is wrapped below, so a failed parse that still
    // allocated one must free it here.
    if (raw != nullptr) {
      gst_sdp_message_free(raw);
    }
    return rt::Error("offer の SDP", rt::Error("SDP を読めません"));
  }
  return gst::SdpMessagePtr(raw);
}

// The most a phone is ever sent: the encoder's ceiling at the highest frame
// rate (QUILLMAR_H264_KBPS where set). The encoder holds its own ceiling too.
std::uint32_t highest_bit_rate() {
  return capture::h264::rate_settings(120, std::getenv("QUILLMAR_H264_KBPS")).bit_rate;
}

// Tears a peer down on the blocking pool.
rt::Task<void> shut(PeerRef peer) {
  // The lambda holds its own reference, so the peer stays alive until the shutdown has returned on
  // the pool.
  co_await rt::run_blocking([peer] { peer->shutdown(); });
}

}  // namespace

std::string_view state_name(PeerState s) {
  switch (s) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  return "unknown";
}

Options Options::from_env() {
  Options o;
  const char* v = std::getenv("QUILLMAR_RTC_LOOPBACK");
  // Only the exact text "1" counts; unset, empty or "true" adds no address.
  if (v != nullptr && std::string_view(v) == "1") {
    o.local_addresses.emplace_back("127.0.0.1");
  }
  return o;
}

Rtc::Rtc(capture::Capture capture, Options options) : capture_(std::move(capture)), options_(std::move(options)) {}

Rtc::~Rtc() = default;

rt::Task<rt::Result<std::string>> Rtc::answer(std::string id, std::string offer, rt::Sender<rt::Json> to_hub) {
  // This comes before the offer is checked, so a refused offer still ends the phone's earlier
  // connection.
  co_await close(id);

  auto parsed = parse_offer(offer);
  if (!parsed) {
    co_return std::move(parsed).error();
  }
  auto info = inspect_offer(offer);
  if (!info) {
    co_return std::move(info).error();
  }
  if (auto ok = gst::init(); !ok) {
    co_return rt::Error("PeerConnection の作成", std::move(ok).error());
  }

  // Room for one signal lets gathering finish before the wait below has begun without the signal
  // being lost.
  auto [gathered_tx, gathered_rx] = rt::bounded<std::monostate>(1);
  auto handler = std::make_shared<Handler>();
  handler->id = id;
  handler->capture = capture_;
  handler->gathered = std::move(gathered_tx);
  handler->to_hub = std::move(to_hub);
  handler->executor = co_await asio::this_coro::executor;

  std::uint64_t link = 0;
  {
    std::lock_guard lk(rates_mu_);
    // A fresh number per answer, not the phone's id, keys the rate: an old connection task that
    // ends late erases its own entry and not its successor's.
    link = ++next_link_;
  }
  LinkFeedback::Hooks hooks;
  // The hook holds a weak reference, so feedback neither keeps the Rtc alive nor touches it once
  // it is gone.
  hooks.on_target = [weak = weak_from_this(), link](std::uint32_t bit_rate) {
    if (auto self = weak.lock()) {
      self->set_link_rate(link, bit_rate);
    }
  };
  std::random_device rd;
  auto feedback = std::make_shared<LinkFeedback>(id, static_cast<std::uint32_t>(rd()), limits_for(highest_bit_rate()),
                                                 std::move(hooks));
  // The start rate counts towards the encoder's limit before the peer exists, so every failure
  // return below has to withdraw it.
  set_link_rate(link, feedback->target());
  // The lambda borrows this coroutine's locals; they outlive it because the call is awaited right
  // here.
  auto built = co_await rt::run_blocking([&] { return build_peer(id, *info, handler, options_, feedback); });
  if (!built.ok()) {
    set_link_rate(link, std::nullopt);
    co_return rt::Error("PeerConnection の作成", std::move(built).error());
  }
  PeerRef peer = std::move(*built);
  peer->link = link;

  // From here a failure tears the half-built peer down before returning.
  auto fail = [&](rt::Error e) -> rt::Task<rt::Result<std::string>> {
    co_await shut(peer);
    set_link_rate(link, std::nullopt);
    co_return e;
  };

  if (auto n = co_await negotiate(peer, std::move(*parsed)); !n) {
    co_return co_await fail(std::move(n).error());
  }
  if (auto w = co_await rt::run_blocking([peer] { return watch_receiver_reports(*peer); }); !w) {
    // The stream still goes, at the start rate, unpaced by anything the phone says.
    qlog::warn(LOG_TARGET, "rtc[{}]: 受信側の報告を読めません: {:#}", id, w.error());
  }
  // The answer goes out complete: wait for our own candidates, but not long.
  (void)co_await rt::with_timeout(options_.gather_limit, gathered_rx.recv());

  // Read after the gathering wait, so it carries the candidates found by then; a timeout there is
  // not a failure.
  auto sdp = co_await rt::run_blocking([peer] { return local_description(*peer); });
  if (!sdp) {
    co_return co_await fail(rt::Error("answer を作れませんでした"));
  }
  peer->answered = answered_payload_types(*sdp);
  qlog::info(LOG_TARGET, "rtc[{}]: 候補 offer={} answer={}", id, candidate_summary(offer), candidate_summary(*sdp));

  {
    auto peers = co_await peers_.lock();
    (*peers)[id] = peer;  // one stored meanwhile is replaced, not closed
  }
  // Subscribed first: the grab loop, woken by the request, finds a watcher.
  auto samples = capture_.shared()->h264_tx.subscribe();
  capture_.shared()->request_keyframe();
  // A state reached before the task starts is not missed, because wait_connected looks at the
  // current value before it waits.
  auto state = handler->state.subscribe();
  rt::spawn(handler->executor,
            connection_task(weak_from_this(), peer, std::move(state), std::move(samples), capture_),
            "rtc-connection");
  co_return std::move(*sdp);
}

rt::Task<void> Rtc::close(std::string id) {
  // The peer leaves the map under the lock but is shut down after the lock is released, so a slow
  // teardown does not hold up calls for other phones. Its rate entry is left to the connection
  // task.
  PeerRef removed;
  {
    auto peers = co_await peers_.lock();
    auto it = peers->find(id);
    if (it != peers->end()) {
      removed = std::move(it->second);
      peers->erase(it);
    }
  }
  if (removed) {
    co_await shut(std::move(removed));
  }
}

// The minimum is recomputed from the whole map, so it can rise again: with links at 4000000 and
// 1500000 the limit is 1500000, and when the second goes it returns to 4000000. The store happens
// under the mutex, so two threads cannot publish their results in the wrong order.
void Rtc::set_link_rate(std::uint64_t link, std::optional<std::uint32_t> bit_rate) {
  std::lock_guard lk(rates_mu_);
  if (bit_rate) {
    rates_[link] = *bit_rate;
  } else {
    rates_.erase(link);
  }
  std::uint32_t lowest = 0;  // nobody watching over WebRTC: no limit
  for (const auto& [l, r] : rates_) {
    lowest = lowest == 0 ? r : std::min(lowest, r);
  }
  capture_.shared()->bit_rate_limit.store(lowest);
}

rt::Task<bool> Rtc::has_peer(std::string id) {
  auto peers = co_await peers_.lock();
  co_return peers->count(id) != 0;
}

rt::Task<void> connection_task(std::weak_ptr<Rtc> rtc, PeerRef peer, rt::WatchReceiver<PeerState> state,
                               rt::WatchReceiver<capture::h264::SampleRef> samples, capture::Capture capture) {
  const std::string id = peer->id;
  auto limit = std::chrono::seconds(15);
  if (auto r = rtc.lock()) {
    // The cast drops fractions of a second: a limit of 2500 ms waits 2 s.
    limit = std::chrono::duration_cast<std::chrono::seconds>(r->options().connect_limit);
  }
  if (co_await wait_connected(state, limit)) {
    qlog::info(LOG_TARGET, "rtc[{}]: つながりました", id);
    co_await rt::run_blocking([peer] { peer->recalculate_latency(); });
    GstTrack track{*peer};
    auto r = co_await stream(id, track, samples, state, capture.shared());
    if (!r) {
      qlog::info(LOG_TARGET, "rtc[{}]: 映像の送信を終えます ({})", id, rt::first_chars(r.error().chain(), ERROR_TEXT_LIMIT));
    }
  } else {
    qlog::warn(LOG_TARGET, "rtc[{}]: {}s 以内につながりませんでした", id, limit.count());
  }
  // Both outcomes end here, and the peer is shut down even when the Rtc is already gone.
  co_await shut(peer);
  if (auto r = rtc.lock()) {
    r->set_link_rate(peer->link, std::nullopt);
    auto peers = co_await r->peers_.lock();
    auto it = peers->find(id);
    // A newer answer may have stored another peer under this id, so only an entry that is still
    // this very peer is erased.
    if (it != peers->end() && it->second == peer) {
      peers->erase(it);
    }
  }
  qlog::info(LOG_TARGET, "rtc[{}]: 切断", id);
}

rt::Task<bool> wait_connected(rt::WatchReceiver<PeerState>& state, std::chrono::steady_clock::duration limit) {
  // The deadline is fixed once, so state changes do not extend it: with 15 s allowed, a change
  // after 4 s leaves 11 s. The state is checked before the clock, so a peer that is already
  // connected passes even with no time left.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    switch (state.borrow_and_mark()) {
      case PeerState::Connected: co_return true;
      case PeerState::Failed:
      case PeerState::Closed: co_return false;
      default: break;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      co_return false;
    }
    auto changed = co_await rt::with_timeout(left, state.wait_changed());
    if (!changed || !*changed) {
      co_return false;  // time is up, or the state's sender is gone
    }
  }
}

}  // namespace rtc
