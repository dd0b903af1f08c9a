#include "obs/obs.h"

#include "base/output.h"
#include "obs/thread.h"

namespace ferntile::obs {

void ext_send(const Output& out, const std::string& to, Json payload) {
  out.write_line(ext::protocol::Send{to, std::move(payload)}.write());
}

Sender start(kit::Channel& channel) {
  Output out{
      .write_line = [&channel](const Json& v) { return channel.write_line(v); },
      .diag = [](const std::string& text) { log_error(text); },
  };
  Thread t = start_thread(std::move(out));
  Sender tx = std::move(t.sender);
  // The program ends with _Exit, never waiting for its threads.
  t.detach();
  return tx;
}

}  // namespace ferntile::obs
