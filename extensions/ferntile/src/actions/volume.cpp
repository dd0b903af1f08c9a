/*
 * Keeps the phones' volume sliders in step with the output device. One detached thread owns all
 * the state and takes messages from its inbox, so no lock is needed. While active it also reads
 * the volume whenever a second passes without a message, and pushes it to every phone once it has
 * moved far enough.
 */
#include "actions/volume.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/output.h"
#include "platform/volume.h"

namespace ferntile::volume {

namespace {

// No default case, so a compiler can warn of a new fault left out; NotSettable shares the final
// return.
std::string text_of(platform::VolumeFault f) {
  switch (f) {
    case platform::VolumeFault::NoDevice:
      return "出力デバイスがありません";
    case platform::VolumeFault::Unreadable:
      return "音量を読めません";
    case platform::VolumeFault::NotSettable:
      break;
  }
  return "この出力デバイスは音量を変えられません";
}

Json payload(float v) { return Json{{"kind", "volume"}, {"value", v}}; }

struct Thread {
  // Only a reference: the channel must outlive the detached thread.
  kit::Channel& out;
  bool active = false;
  std::optional<float> last_pushed;

  // Reads the volume and pushes it to every phone when it moved; a failure is
  // told once, when reading stops working. Polling makes the thread active.
  void poll() {
    active = true;
    auto v = get_output_volume();
    if (!v) {
      if (last_pushed) {
        log_error(fmt::format("音量: {}", v.error().message));
      }
      // Being empty keeps further failures quiet and makes the next good read push whatever its
      // value.
      last_pushed.reset();
      return;
    }
    const float value = *v;
    // Compared with the last push, not the last read, so slow drift adds up: after 0.500, a read
    // of 0.503 is held back and 0.505 goes out.
    if (!last_pushed || std::fabs(value - *last_pushed) > PUSH_STEP) {
      out.ext_send("mobiles", payload(value));
      last_pushed = value;
    }
  }

  void handle(const Config& c) {
    // Forgotten on each configuration, so that the poll below pushes even an unchanged volume.
    last_pushed.reset();
    if (c.active) {
      poll();
    } else {
      active = false;
    }
  }

  void handle(const Push& p) {
    if (!active) {
      return;
    }
    // last_pushed stays as it is, since only one phone got this value and the others may still
    // need it.
    if (auto v = get_output_volume()) {
      out.ext_send(p.target, payload(*v));
    }
  }

  void handle(const Set& s) {
    if (auto set = set_output_volume(s.value); !set) {
      log_error(fmt::format("音量: {}", set.error().message));
      send_toast(out, s.target, set.error().message);
    }
    // Polls at once, after a failure too, so the sliders show the device's real volume without
    // waiting out the second.
    if (active) {
      poll();
    }
  }
};

void run(kit::Channel& out, rt::Receiver<Message> inbox) {
  Thread t{out, false, std::nullopt};
  for (;;) {
    bool closed = false;
    // Not polling: nothing to do until a message comes.
    const auto limit = t.active ? std::chrono::nanoseconds(std::chrono::seconds(1)) : std::chrono::hours(24);
    auto msg = inbox.recv_for(limit, &closed);
    if (closed) {
      return;
    }
    if (!msg) {
      // The wait ran out; one that began while inactive has nothing to poll.
      if (t.active) {
        t.poll();
      }
      continue;
    }
    // Overload resolution picks the handler, so a message type without one does not compile.
    std::visit([&](const auto& m) { t.handle(m); }, *msg);
  }
}

}  // namespace

rt::Result<float> get_output_volume() {
  auto v = platform::output_volume();
  if (auto* f = std::get_if<platform::VolumeFault>(&v)) {
    return rt::Error(text_of(*f));
  }
  return std::get<float>(v);
}

rt::Result<void> set_output_volume(float value) {
  if (auto f = platform::set_output_volume(value)) {
    return rt::Error(text_of(*f));
  }
  return rt::ok();
}

Sender start(kit::Channel& out) {
  auto [tx, rx] = rt::unbounded<Message>();
  // The lambda is mutable because the receiver is moved out of its capture into run, which ends
  // when the inbox closes.
  std::thread([&out, rx = std::move(rx)]() mutable { run(out, std::move(rx)); }).detach();
  return tx;
}

}  // namespace ferntile::volume
