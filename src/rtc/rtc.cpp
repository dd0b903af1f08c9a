#include "rtc/rtc.h"

#include <cstdlib>

namespace rtc {

struct Peer {};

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
  if (v != nullptr && std::string_view(v) == "1") {
    o.local_addresses.emplace_back("127.0.0.1");
  }
  return o;
}

Rtc::Rtc(capture::Capture capture, Options options) : capture_(std::move(capture)), options_(std::move(options)) {}
Rtc::~Rtc() = default;

rt::Task<rt::Result<std::string>> Rtc::answer(std::string, std::string, rt::Sender<rt::Json>) {
  co_return rt::Error("WebRTC は使えません");
}

rt::Task<void> Rtc::close(std::string id) {
  auto peers = co_await peers_.lock();
  peers->erase(id);
}

rt::Task<bool> Rtc::has_peer(std::string id) {
  auto peers = co_await peers_.lock();
  co_return peers->count(id) != 0;
}

std::string candidate_summary(std::string_view) { return "0 (mDNS 0)"; }

rt::Task<bool> wait_connected(rt::WatchReceiver<PeerState>&, std::chrono::steady_clock::duration) { co_return false; }

}  // namespace rtc
