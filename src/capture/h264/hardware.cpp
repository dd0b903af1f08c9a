/*
 * Looks for a render node this process may read and write, and loads the hardware encoder module
 * once per process; the result is a local static, so a failed load is kept too and not tried
 * again.
 */
#include "capture/h264/hardware.h"

#include <unistd.h>

#include "rt/module.h"

namespace capture::h264 {

bool vaapi_device_present() {
  for (int n = FIRST_RENDER_NODE; n <= LAST_RENDER_NODE; ++n) {
    if (access(render_node(n).c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

rt::Result<const HardwareModule*> hardware_module() {
  static const rt::Result<const HardwareModule*> loaded = [] {
    auto module = rt::load_module<HardwareModule>("the hardware encoder module", HARDWARE_MODULE, HARDWARE_MODULE_ENTRY);
    if (module) {
      (*module)->connect_log(qlog::sink());
    }
    return module;
  }();
  return loaded;
}

}  // namespace capture::h264
