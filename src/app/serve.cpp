#include "app/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "app/instance.h"
#include "hub/hub.h"
#include "capture/capture.h"
#include "ext/ext.h"
#include "input/input.h"
#include "platform/backend.h"
#include "platform/input.h"
#include "rt/exit.h"
#include "rt/cancel.h"
#include "rt/logging.h"
#include "rt/numeric.h"
#include "rt/runtime.h"
#include "server/server.h"
#include "settings/settings.h"
#include "setup/setup.h"
#include "ui/ui.h"
#include "vdisplay/macos_backend/vdisplay.h"

namespace {

using vdisplay::macos_backend::SharedVDisplay;
using vdisplay::macos_backend::VDisplayHandle;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void release_vdisplay(const VDisplayHandle& vd) {
  std::lock_guard lk(vd->mu);
  vd->vd.release();
}

// How long a stop may take before the process ends without finishing it (the
// extensions' own bound is 5 s, the display's release runs beside it).
constexpr auto STOP_LIMIT = std::chrono::seconds(10);
// The phones hearing that the program quits, and closing their connections.
constexpr auto TELL_PHONES_LIMIT = std::chrono::seconds(1);
// The server thread's end once its work is done (its runtime let go).
constexpr auto THREAD_END_LIMIT = std::chrono::seconds(3);

struct Shared {
  VDisplayHandle vd;
  capture::Capture capture;
  std::shared_ptr<setup::Setup> setup;
  rt::CancelToken window_closed;  // the window's close, confirmed
  rt::CancelToken stopping;       // the stop has begun
};

// From the first stop on, a second signal ends the process at once: the
// extensions' processes are killed, nothing else is waited for.
void end_on_second_signal(asio::signal_set& signals) {
  signals.async_wait([](const boost::system::error_code& ec, int sig) {
    if (ec) {
      return;
    }
    print_line("\n" + instance::signalled_again_line(sig));
    ext::kill_now();
    end_process(128 + sig);
  });
}

// Waits for a stop signal (its number) or the window's close (0), then tells
// the phones that the program quits.
rt::Task<int> until_stop(Shared& s, asio::signal_set& signals, const server::Server& srv) {
  using namespace asio::experimental::awaitable_operators;
  auto asked = co_await (signals.async_wait(asio::use_awaitable) || s.window_closed.cancelled());
  const int sig = asked.index() == 0 ? std::get<0>(asked) : 0;
  s.stopping.cancel();
  if (sig != 0) {
    print_line("\n" + instance::signal_line(sig));
  }
  end_on_second_signal(signals);
  if (const auto* hub = srv.hub->get()) {
    if (auto h = hub->lock()) {
      co_await h->tell_quit(TELL_PHONES_LIMIT);
    }
  }
  co_return sig;
}

// What the program changed on the desktop, given back: capture stopped, the
// extensions stopped (they let go of their own keys), every key and button
// still held through XTest released, the virtual display (and the screen grown
// for it) removed. The extensions' wait and the display's release run side by
// side. A failure here does not change how the run ended.
rt::Task<void> give_back(Shared& s) {
  using namespace asio::experimental::awaitable_operators;
  s.capture.stop();
  try {
    co_await (rt::run_blocking([] {
      ext::shutdown();
      if (auto released = platform::release_held_input(); !released) {
        qlog::warn("quillmar", "押されたままのキーを離せませんでした: {:#}", released.error());
      }
    }) && rt::run_blocking([vd = s.vd] { release_vdisplay(vd); }));
  } catch (const std::exception& e) {
    qlog::warn("quillmar", "後片付けに失敗しました: {}", e.what());
  }
}

rt::Task<rt::Result<void>> async_main(Shared& s, std::uint32_t fps, std::uint16_t port, bool headless) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The stop signals are handled before anything is printed, so one right
  // after the address appears is always a clean stop. In both modes: a
  // terminal's Ctrl+C, the session's SIGTERM and a closed terminal's SIGHUP
  // give the desktop back as the window's close does.
  asio::signal_set signals(ex);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    signals.add(sig, ec);
    if (ec) {
      qlog::warn("quillmar", "シグナル {} を受け取れません: {}", sig, ec.message());
    }
  }
  print_line(fmt::format("http://localhost:{}/", port));
  {
    std::lock_guard lk(s.vd->mu);
    print_line(fmt::format("is_elevated = {}", geteuid() == 0));  // root; nothing here needs it
  }
  s.setup->start();
  server::Server srv{s.vd, s.capture, s.setup, std::max<std::uint32_t>(fps, 1), port};

  auto outcome = co_await (srv.run() || until_stop(s, signals, srv));
  rt::Result<void> result;
  int sig = 0;
  if (outcome.index() == 0) {
    // The server ended by itself: in window mode the window stays, with no
    // server behind it, and its close ends the process.
    s.stopping.cancel();
    auto& r = std::get<0>(outcome);
    if (!r) {
      qlog::error("quillmar", "server error: {:#}", r.error());
      if (headless) {
        result = r.error();  // a server that could not run is a failed start, not a clean stop
      }
    }
  } else {
    sig = std::get<1>(outcome);
  }
  co_await give_back(s);
  if (!headless && sig != 0) {
    end_process(0);  // the window's event loop runs on the main thread: the process ends here
  }
  co_return result;
}

}  // namespace

bool port_answers(std::uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

rt::Result<void> run_serve(std::uint16_t port, std::uint32_t vd_width, std::uint32_t vd_height, std::uint32_t vd_fps,
                     bool headless) {
  // Kept to what a display can be: at least a pixel, 1-240 frames a second.
  vd_width = std::max<std::uint32_t>(vd_width, 1);
  vd_height = std::max<std::uint32_t>(vd_height, 1);
  vd_fps = rt::clamp_fps(vd_fps);
  // A window needs a display: without one, say at once where to go instead.
  if (!headless && !ui::display_available()) {
    return rt::Error(instance::no_display_message(port));
  }
  // 1. Single-instance lock.
  auto acquired = instance::acquire();
  if (acquired.outcome == instance::Outcome::AlreadyRunning) {
    auto text = instance::already_running_message();
    if (!headless) {
      ui::show_error("Quillmar", text);
    }
    return rt::Error(text);
  }
  // 2. Port probe.
  if (port_answers(port, 300)) {
    auto text = instance::port_in_use_message(port);
    if (!headless) {
      ui::show_error(instance::dialog_title(), text);
    }
    return rt::Error(text);
  }
  {
    platform::set_backend_log([](std::string_view line) { qlog::info("quillmar::platform", "{}", line); });
    const auto& chosen = platform::desktop_backend();
    qlog::info("quillmar::platform", "desktop backend: {} ({})", platform::backend_name(chosen.backend), chosen.reason);
  }
  // 3. Settings: only the pen-pressure switch is needed this early.
  auto settings = settings::Settings::read();
  input::PEN_PRESSURE.store(settings ? settings->pen_pressure : true, std::memory_order_release);
  if (auto why = platform::pen_tablet_problem()) {
    qlog::warn("quillmar",
               "ペンの筆圧と傾きは使えません（{}）。ペンはマウスとして動きます。直すには、uinput モジュールを読み込み"
               "（sudo modprobe uinput）、/dev/uinput にこのユーザーが書き込めるよう udev の規則を置いてください"
               "（README の「ペンの筆圧と傾き」）",
               *why);
  }
  // 4. The display driver's folder: none on Linux; the line says what makes
  // the virtual display instead.
  print_line(platform::desktop_backend().backend == platform::Backend::GnomeWayland
                 ? "driver_dir = none (the virtual display is made through GNOME's screen cast)"
                 : "driver_dir = none (the virtual display is made through RandR)");
  // 5. Shared objects.
  Shared shared;
  shared.vd = std::make_shared<SharedVDisplay>(rt::saturating_cast<std::int32_t>(vd_width),
                                               rt::saturating_cast<std::int32_t>(vd_height), vd_fps);
  shared.setup = setup::Setup::create(shared.vd, vd_width, vd_height, vd_fps);

  // 6. Server thread.
  auto done = std::make_shared<std::promise<rt::Result<void>>>();
  auto finished = done->get_future().share();
  auto thread_end = std::make_shared<std::promise<void>>();
  auto thread_ended = thread_end->get_future();
  std::thread server_thread([s = shared, vd_fps, port, headless, done, thread_end]() mutable {
    try {
      rt::Runtime runtime;
      done->set_value(runtime.block_on(async_main(s, vd_fps, port, headless)));
    } catch (const std::exception& e) {
      done->set_value(rt::Error(std::string("server thread: ") + e.what()));
    }
    thread_end->set_value();
  });

  // 7. Headless: wait for the server thread in 0.2 s slices; a stop that
  // does not finish in time, or a thread that does not end once its work is
  // done, does not keep the process.
  if (headless) {
    std::optional<std::chrono::steady_clock::time_point> stop_began;
    while (finished.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      const auto now = std::chrono::steady_clock::now();
      if (!stop_began && shared.stopping.is_cancelled()) {
        stop_began = now;
      }
      if (stop_began && now - *stop_began > STOP_LIMIT) {
        qlog::error("quillmar", "後片付けが {} 秒で終わらないため、待たずに終了します", STOP_LIMIT.count());
        server_thread.detach();
        end_process(1);
      }
    }
    if (thread_ended.wait_for(THREAD_END_LIMIT) != std::future_status::ready) {
      qlog::warn("quillmar", "サーバーのスレッドが終わらないため、待たずに終了します");
      server_thread.detach();
      auto r = finished.get();
      if (!r) {
        print_failure(r.error());
      }
      end_process(r ? 0 : 1);
    }
    server_thread.join();
    return finished.get();
  }

  // 8. Window mode: wait up to 10 s for the server to answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (port_answers(port, 200)) {
      break;
    }
    // On these failures the server thread and the set-up thread may still
    // run: the process ends here as the window's exit does, never through
    // static destructors.
    if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      auto text = instance::port_in_use_message(port);
      ui::show_error(instance::dialog_title(), text);
      server_thread.detach();
      print_failure(rt::Error(text));
      end_process(1);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      auto text = instance::server_not_confirmed_message();
      ui::show_error(instance::dialog_title(), text);
      server_thread.detach();
      print_failure(rt::Error(text));
      end_process(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // 9-10. The window. Its close stops the run on the server thread, as a
  // signal does, and waits for that before the process ends.
  print_line(instance::in_window_line(port));
  auto capture = shared.capture;
  auto st = ui::run(
      port, [capture] { return capture.is_running(); },
      [closed = shared.window_closed, finished] {
        print_line(instance::window_closed_line());
        closed.cancel();
        if (finished.wait_for(STOP_LIMIT) != std::future_status::ready) {
          qlog::error("quillmar", "後片付けが {} 秒で終わらないため、待たずに終了します", STOP_LIMIT.count());
        }
      });
  // Only a window or web view that could not be made comes back here.
  server_thread.detach();
  print_failure(st ? rt::Error("the window ended") : st.error());
  end_process(1);
}
