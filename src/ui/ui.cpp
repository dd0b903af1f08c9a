/*
 * Connects the program to the window module: it loads the module, fills in the request the window
 * runs on, and turns a failure text into an error. The request carries callbacks that the window
 * calls back into, and the one for quitting ends the process.
 */
#include "ui/ui.h"

#include <utility>
#include <vector>

#include "lang/lang.h"
#include "platform/dialog.h"
#include "platform/display.h"
#include "platform/window.h"
#include "platform/windows.h"
#include "rt/exit.h"
#include "rt/logging.h"
#include "ui/message.h"

namespace ui {

namespace {

constexpr lang::Texts CLOSE_QUESTION = {"配信中です。終了しますか？", "Quillmar is streaming. Quit anyway?",
                                        "화면을 전송 중입니다. 종료할까요?"};

// Every monitor but the one showing the virtual display: a window manager may
// open a window on that one, which nobody looks at.
std::vector<platform::Monitor> seen_monitors() {
  // A failed listing gives an empty list, which onto_seen_monitor takes as no monitor known and so
  // asks for no move.
  auto all = platform::monitors();
  if (!all) {
    return {};
  }
  const auto shown = platform::virtual_display_monitor();
  std::vector<platform::Monitor> seen;
  for (auto& m : *all) {
    // Without a virtual display nothing is left out.
    if (!shown || m.id != shown->id) {
      seen.push_back(std::move(m));
    }
  }
  return seen;
}

}  // namespace

bool display_available() {
  auto module = platform::window_module();
  if (!module) {
    qlog::warn("quillmar::ui", "{:#}", module.error());
    return false;
  }
  return (*module)->start_gtk();
}

rt::Result<void> run(std::uint16_t port, std::function<bool()> is_streaming, std::function<void()> clean_up) {
  auto module = platform::window_module();
  if (!module) {
    return module.error().context("cannot open the window");
  }
  platform::WindowRequest request{
      .url = window_url(port),
      .close_question = std::string(lang::pick(CLOSE_QUESTION, lang::os())),
      .is_streaming = std::move(is_streaming),
      .quit =
          [clean_up = std::move(clean_up)] {
            // Calling an empty std::function would throw, so a caller may pass no clean-up.
            if (clean_up) {
              clean_up();
            }
            // The clean-up has to come before this, because nothing after it runs.
            end_process(0);
          },
      .seen_monitors = seen_monitors,
  };
  // Blocks while the window is open; quitting ends the process inside this call, so what comes
  // back is a failure text.
  auto failure = (*module)->run_window(request);
  if (!failure.empty()) {
    return rt::Error(failure);
  }
  return {};
}

void show_error(const std::string& title, const std::string& message) {
  platform::show_message(title, message, platform::DialogLevel::Error);
}

}  // namespace ui
