/*
 * Picks a sub-mode from the first argument, parses the flags after it into a plain struct, prints
 * the parser's collected complaints to stderr and starts the mode with the values. No argument, or
 * a first one that names no mode, leads to serving. Commands meant for Windows only print a notice
 * and succeed. The input test moves the real pointer through fixed points and prints where each
 * should land, for a person to compare with the screen.
 */
#include "app/cli.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "input/input.h"
#include "platform/display.h"
#include "rt/text.h"
#include "app/serve.h"
#include "vdisplay/macos_backend/vdisplay.h"

// This build's sub-modes and flags.
const char* const USAGE =
    "usage: quillmar [serve] [--port P] [--vd-width W] [--vd-height H] [--vd-fps F] [--headless] [--console]\n"
    "       quillmar vdisplay-diag    // 仮想ディスプレイを作れるかとモニターの一覧を表示\n"
    "       quillmar vdisplay-probe   // 仮想ディスプレイを作って解像度を順に当て、X サーバーの様子を表示\n"
    "       quillmar input-test [--display N] [--drag [--pen]]   // ポインタ注入のみ確認（仮想ディスプレイ不要）\n"
    "       quillmar help\n"
    "  --headless: ウィンドウを出さずに動かす（Ctrl+C で終了。scripts/run は X ディスプレイがないとき自分で用意します）\n"
    "  --console: 何もしません（ログはいつも標準出力に出ます）\n"
    "  (通常のユーザー権限で動きます。ペンの筆圧と傾きには /dev/uinput への書き込み権限が要ります)\n";

template <class T>
std::optional<T> parse_flag_value(const std::string& s) {
  return rt::parse_decimal<T>(s);
}

// The template's body is in this file, so other files can link only to the types instantiated
// here.
template std::optional<std::uint16_t> parse_flag_value<std::uint16_t>(const std::string&);
template std::optional<std::uint32_t> parse_flag_value<std::uint32_t>(const std::string&);
template std::optional<std::size_t> parse_flag_value<std::size_t>(const std::string&);

ParsedFlags<ServeFlags> parse_serve_flags(const std::vector<std::string>& args) {
  ParsedFlags<ServeFlags> out;
  ServeFlags& f = out.flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // Returns false only when no argument is left. Otherwise the next argument is used up as the
    // value even if it does not parse, and the field then keeps its default: "--port abc
    // --headless" still turns headless on. The field's type sets the range; 70000 does not fit a
    // uint16_t and counts as unparsable.
    auto take = [&](auto& field) {
      if (i + 1 >= args.size()) {
        return false;  // no value: parsing ends
      }
      if (auto v = parse_flag_value<std::remove_reference_t<decltype(field)>>(args[++i])) {
        field = *v;
      }
      return true;
    };
    if (a == "--port") {
      if (!take(f.port)) break;
    } else if (a == "--vd-width") {
      if (!take(f.vd_width)) break;
    } else if (a == "--vd-height") {
      if (!take(f.vd_height)) break;
    } else if (a == "--vd-fps") {
      if (!take(f.vd_fps)) break;
    } else if (a == "--headless") {
      f.headless = true;
    } else if (a == "--console") {
      // accepted, no effect
    } else {
      // Only the flag itself is skipped, so "--foo 3" reports two lines, one for each argument.
      out.ignored += fmt::format("unknown flag (ignored): {}\n", a);
    }
  }
  return out;
}

ParsedFlags<InputTestFlags> parse_input_test_flags(const std::vector<std::string>& args) {
  ParsedFlags<InputTestFlags> out;
  InputTestFlags& f = out.flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--display") {
      // A missing or unreadable number leaves nullopt, which makes run_input_test look for the
      // primary monitor. The last --display wins, even when its value is unreadable.
      f.display = i + 1 < args.size() ? parse_flag_value<std::size_t>(args[++i]) : std::nullopt;
    } else if (a == "--drag") {
      f.drag = true;
    } else if (a == "--pen") {
      f.pen = true;
    } else {
      out.ignored += fmt::format("unknown flag: {}\n", a);
    }
  }
  return out;
}

namespace {

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  // Flushed at once so that a warning shows before the pause that follows it, also when stdout is
  // a pipe.
  std::fflush(stdout);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Rounds halves away from zero, as the expected-pixel lines promise.
long round_away(double v) { return std::lround(v); }

}  // namespace

rt::Result<void> run_input_test(const InputTestFlags& flags) {
  auto list = platform::monitors();
  if (!list) {
    return rt::Error("platform::monitors: " + list.error().chain());
  }
  out("monitors:\n");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& m = (*list)[i];
    out(fmt::format("  [{}] {} {}x{} at ({}, {}) primary={}\n", i, m.name, m.width, m.height, m.x, m.y, m.primary));
  }
  // Stays 0 when no monitor is marked primary. An index given by flag is not compared with the
  // list; rect_for_display gets it as it is.
  std::size_t target = 0;
  if (flags.display) {
    target = *flags.display;
  } else {
    for (std::size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].primary) {
        target = i;
        break;
      }
    }
  }
  auto rect = input::macos_backend::rect_for_display(target);
  if (!rect) {
    return std::move(rect).error();
  }
  out(fmt::format("target: display[{}] rect={}\n", target, input::debug_string(*rect)));
  out("3秒後にマウスカーソルを四隅→中央の順に動かします（クリックはしません）。Ctrl+Cで中止できます。\n");
  sleep_ms(3000);
  // Fractions of the target rectangle, not pixels; 0.1 and 0.9 keep the corner points inside its
  // edges.
  const std::pair<double, double> points[] = {{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}, {0.1, 0.9}, {0.5, 0.5}};
  for (auto [x, y] : points) {
    input::macos_backend::inject(*rect, {x, y, 0.5, 0, 0, input::PointerPhase::Move, false});
    sleep_ms(50);
    // The rectangle's origin is added after rounding: with x=100 and width 1920, 0.1 gives 100 +
    // 192 = 292.
    out(fmt::format("  moved to ({:.2f}, {:.2f}) -> expected=({}, {})\n", x, y, rect->x + round_away(rect->width * x),
                    rect->y + round_away(rect->height * y)));
    sleep_ms(450);
  }
  out("done. カーソルが矩形の四隅→中央の順に動いたことを確認してください。\n");
  // --pen matters only in here; without --drag it changes nothing.
  if (flags.drag) {
    out(fmt::format("\n--drag: 2秒後に画面中央で実際にdown→move(筆圧0.2→1.0)→upを行います（{}）。\n",
                    flags.pen ? "ペンとして" : "マウスとして。--pen でペン"));
    out("中央に何か操作されて困るものが無いことを確認してください。Ctrl+Cで中止できます。\n");
    sleep_ms(2000);
    // One press, two moves and a release, in this order, so the stroke is closed by its own Up at
    // the place of the last move. It covers 0.04 of the width, about 77 pixels on a 1920-wide
    // display. Each sample carries flags.pen, so the whole stroke comes from one kind of device.
    const input::PointerSample steps[] = {
        {0.5, 0.5, 0.2, -30, 10, input::PointerPhase::Down, flags.pen},
        {0.52, 0.5, 0.5, 0, 20, input::PointerPhase::Move, flags.pen},
        {0.54, 0.5, 1.0, 30, 30, input::PointerPhase::Move, flags.pen},
        {0.54, 0.5, 0.0, 0, 0, input::PointerPhase::Up, flags.pen},
    };
    for (const auto& s : steps) {
      input::macos_backend::inject(*rect, s);
      out(fmt::format("  {} at ({:.2f}, {:.2f}) pressure={:.1f} tilt=({}, {})\n", input::phase_name(s.phase), s.x, s.y,
                      s.pressure, s.tilt_x, s.tilt_y));
      sleep_ms(300);
    }
    out("done. 中央付近で短いドラッグが行われたはずです（筆圧・傾きは --pen のときだけ渡す。/dev/uinput "
        "に書き込めるときは uinput のタブレット、書き込めないときはマウス）。\n");
  }
  return {};
}

rt::Result<void> run_main(const std::vector<std::string>& args) {
  auto serve = [](const std::vector<std::string>& flag_args) {
    auto [f, ignored] = parse_serve_flags(flag_args);
    std::fputs(ignored.c_str(), stderr);
    return run_serve(f.port, f.vd_width, f.vd_height, f.vd_fps, f.headless);
  };
  // Also keeps args[0] and begin() + 1 below within the vector.
  if (args.empty()) {
    return serve({});
  }
  const std::string& first = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "vdisplay-cleanup") {
    out("vdisplay-cleanup はWindows(IDDドライバー)専用です。Linux では何もする必要はありません（仮想ディスプレイは "
        "Quillmar の終了時に外れ、前回の残りは次の起動時に片付きます）。\n");
    return {};
  }
  if (first == "vdisplay-test") {
    out("vdisplay-test はWindows(IDDドライバー)専用の診断コマンドです。\n");
    out("Linux では `vdisplay-diag` と `vdisplay-probe` を使うか、`serve` で直接起動してください。\n");
    return {};
  }
  // rfind from position 0 can match only at the start, so this is a prefix test: "driver-install"
  // matches, "my-driver-x" does not.
  if (first.size() >= 7 && first.rfind("driver-", 0) == 0) {
    out(fmt::format("{} はWindows(IDDドライバー)専用です。Linux にはドライバーがありません。\n", first));
    return {};
  }
  // Recognized only as the first argument; in "serve --help" it reaches the flag parser and is
  // reported as unknown.
  if (first == "-h" || first == "help" || first == "--help") {
    std::fputs(USAGE, stderr);
    return {};
  }
  if (first == "serve") {
    return serve(rest);
  }
  if (first == "input-test") {
    auto [f, ignored] = parse_input_test_flags(rest);
    std::fputs(ignored.c_str(), stderr);
    return run_input_test(f);
  }
  if (first == "vdisplay-diag") {
    vdisplay::macos_backend::diag_dump();
    return {};
  }
  if (first == "pointer-probe") {
    out("pointer-probe はWindows専用の診断コマンドです。Linux ではポインタ注入を `input-test` で確認できます。\n");
    return {};
  }
  if (first == "vdisplay-probe") {
    // join makes run_main wait until the probe has ended. An exception leaving the lambda would
    // end the process instead of reaching the caller.
    std::thread t([] { vdisplay::macos_backend::probe(); });
    t.join();
    return {};
  }
  // Passes `args`, not `rest`, because the first argument may itself be a flag, as in "--port
  // 9000". A mistyped mode also comes here: it is reported as an unknown flag and serving starts.
  return serve(args);
}
