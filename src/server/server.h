#pragma once
// The HTTP server: route table, guard, listener.

#include <cstdint>
#include <memory>

#include "capture/capture.h"
#include "rt/asio.h"
#include "rt/error.h"
#include "setup/setup.h"
#include "vdisplay/macos_backend/vdisplay.h"

namespace server {

struct Server {
  vdisplay::macos_backend::VDisplayHandle vd;
  capture::Capture capture;
  std::shared_ptr<setup::Setup> setup;
  std::uint32_t fps = 60;
  std::uint16_t port = 3000;

  // Loads the access key, builds the route table, binds 0.0.0.0:port and
  // serves until cancelled (then closes the listener and the connections).
  // Fails with "ポート {} を使用できません（{}）" when it cannot bind.
  rt::Task<rt::Result<void>> run();
};

}  // namespace server
