// Start-up and the line loop on the main thread.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "actions/actions.h"
#include "actions/foreground.h"
#include "actions/volume.h"
#include "live/live.h"
#include "obs/obs.h"
#include "extensions/kit/host.h"
#include "extensions/kit/lines.h"
#include "panel.h"
#include "platform/input.h"
#include "platform/typing.h"
#include "rt/files.h"

namespace ferntile {

namespace {

// Both within the second the end may take.
constexpr auto MACRO_STOP_LIMIT = std::chrono::milliseconds(300);
constexpr auto SPARE_WAIT_LIMIT = std::chrono::milliseconds(600);

}  // namespace

int run_main() {
  if (!kit::ext_id()) {
    static constexpr std::string_view msg =
        "FERNTILE は Quillmar から起動されます（extensions/ferntile/ に置いてください）\n";
    (void)rt::write_all(STDERR_FILENO, msg);
    return 0;
  }
  // A host that closed our output makes writes fail; it must not end us.
  ::signal(SIGPIPE, SIG_IGN);

  // Static: threads the actions started may still write while the program
  // ends (with _Exit, which runs no destructors).
  static kit::Channel channel(kit::Channel::to_stdout());
  PanelState state(channel);
  state.obs = obs::start(channel);
  state.live = live::start(channel);
  state.volume = volume::start(channel);
  foreground::start(channel);

  kit::LineReader reader(STDIN_FILENO);
  while (auto line = reader.next()) {
    if (!handle_line(state, std::move(*line))) {
      break;
    }
  }
  // The host waits 10 s before it kills our group: end well before, with no
  // macro left typing and no key held.
  actions::stop_macros(MACRO_STOP_LIMIT);
  // Spare keycodes go back once clients have had time for their last event.
  platform::release_typing_keys(SPARE_WAIT_LIMIT);
  platform::release_key_bindings();
  return 0;
}

}  // namespace ferntile
