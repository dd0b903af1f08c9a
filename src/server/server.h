#pragma once
// The HTTP server: route table, guard, listener.

#include <cstdint>
#include <memory>

#include "capture/capture.h"
#include "rt/asio.h"
#include "rt/error.h"
#include "setup.h"
#include "vdisplay/macos_backend/vdisplay.h"

namespace server {

struct Server {
  vdisplay::macos_backend::VDisplayHandle vd;
  capture::Capture capture;
  std::shared_ptr<setup::Setup> setup;
  std::uint32_t fps = 60;
  std::uint16_t port = 3000;

  // Binds 0.0.0.0:port and serves until dropped; an error when it cannot bind.
  rt::Task<rt::Result<void>> run();
};

}  // namespace server
