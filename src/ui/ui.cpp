#include "ui/ui.h"

#include <utility>

#include "lang/lang.h"
#include "platform/dialog.h"
#include "platform/window.h"
#include "rt/exit.h"
#include "rt/logging.h"
#include "ui/message.h"

namespace ui {

namespace {

constexpr lang::Texts CLOSE_QUESTION = {"配信中です。終了しますか？", "Quillmar is streaming. Quit anyway?",
                                        "화면을 전송 중입니다. 종료할까요?"};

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
            if (clean_up) {
              clean_up();
            }
            end_process(0);
          },
  };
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
