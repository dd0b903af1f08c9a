#pragma once
// The HTTP server: route table, guard, listener.

#include <cstdint>
#include <memory>

#include "capture/capture.h"
#include "rt/asio.h"
#include "rt/error.h"
#include "rt/once.h"
#include "setup/setup.h"
#include "vdisplay/macos_backend/vdisplay.h"

namespace hub {
class Hub;
}

namespace server {

struct Server {
  vdisplay::macos_backend::VDisplayHandle vd;
  capture::Capture capture;
  std::shared_ptr<setup::Setup> setup;
  std::uint32_t fps = 60;
  std::uint16_t port = 3000;
  // Filled by run() with its hub, so that the quit can tell the phones.
  std::shared_ptr<rt::OnceSlot<std::weak_ptr<hub::Hub>>> hub = std::make_shared<rt::OnceSlot<std::weak_ptr<hub::Hub>>>();

  // Loads the access key, builds the route table, binds 0.0.0.0:port and
  // serves until cancelled (then closes the listener and the connections).
  // Fails with "ポート {} を使用できません（{}）" when it cannot bind.
  rt::Task<rt::Result<void>> run();
};

}  // namespace server
