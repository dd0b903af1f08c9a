/*
 * Assembles a hub from its parts and takes it all apart in a fixed order. parts gives each hub the
 * same display, capture and set-up, so hubs from make_hub share them. finish is the way down:
 * sessions, capture, set-up, hub, then the runtime they run on.
 */
#include "support/hub_bed.h"

#include "rtc/rtc.h"

namespace testsupport {

HubBed::HubBed(Options o) : options(o), runtime(o.workers) {
  vd = std::make_shared<vdisplay::macos_backend::SharedVDisplay>(1920, 1080, options.fps);
  if (options.with_setup) {
    setup = setup::Setup::create(vd, 1920, 1080, options.fps);
  }
  if (options.make_hub) {
    hub = make_hub(options.fps, options.switches, options.seams);
  }
}

HubBed::~HubBed() { finish(); }

hub::HubParts HubBed::parts(std::uint32_t fps, hub::Switches switches, hub::Seams seams) {
  hub::HubParts p;
  p.ex = runtime.executor();
  p.vd = vd;
  p.capture = capture;
  p.setup = setup;
  if (options.with_rtc) {
    // Made anew for each call, while the other parts are shared.
    p.rtc = std::make_shared<rtc::Rtc>(capture);
  }
  p.switches = switches;
  p.fps = fps;
  p.seams = std::move(seams);
  return p;
}

std::shared_ptr<hub::Hub> HubBed::make_hub(std::uint32_t fps, hub::Switches switches, hub::Seams seams) {
  return std::make_shared<hub::Hub>(parts(fps, switches, std::move(seams)));
}

hub::HubState HubBed::state() {
  return run([](hub::Hub& h) -> rt::Task<hub::HubState> {
    auto st = co_await h.state.lock();
    hub::HubState copy = *st;
    // Only the copy's handles are blanked; the hub's own clients keep theirs.
    for (auto& [id, tx] : copy.clients) {
      tx = hub::ClientHandle{};
    }
    if (copy.desktop) {
      copy.desktop = hub::ClientHandle{};
    }
    co_return copy;
  }(*hub));
}

bool HubBed::make_ready(std::chrono::steady_clock::duration limit) {
  if (!setup || !setup->start()) {
    return false;
  }
  // Idle says only that the attempt is over, so the state is checked for how it ended.
  return setup->wait_idle(limit) && std::holds_alternative<setup::Ready>(setup->state());
}

bool HubBed::wait_connections(std::size_t n, std::chrono::steady_clock::duration limit) {
  return hub && hub->live_connections.wait_for(n, limit);
}

bool HubBed::finish() {
  if (finished_) {
    return true;
  }
  finished_ = true;
  bool ok = true;
  // Sessions whose pages went away end on the runtime: let them finish first.
  if (hub) {
    ok = hub->live_connections.wait_for(0, 10s) && ok;
  }
  runtime.block_on(capture.stop_and_wait());
  if (setup) {
    // The wait stands left of && so that it runs even when the sessions already timed out.
    ok = setup->wait_idle(30s) && ok;
  }
  hub.reset();
  runtime.shutdown();
  return ok;
}

}  // namespace testsupport
