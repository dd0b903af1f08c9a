#include "obs/obs.h"

#include "base/output.h"
#include "obs/thread.h"

namespace ferntile::obs {

Sender start(kit::Channel& channel) {
  Output out{
      .channel = &channel,
      .diag = [](const std::string& text) { log_error(text); },
  };
  Thread t = start_thread(std::move(out));
  Sender tx = std::move(t.sender);
  // The program ends with _Exit, never waiting for its threads.
  t.detach();
  return tx;
}

}  // namespace ferntile::obs
