/*
 * Keeps a second copy of the program from running beside the first and words what the user is told
 * at start and stop. acquire() takes an exclusive flock on instance.lock in the settings folder;
 * the descriptor travels inside the returned Lock, so the caller has to keep that object for the
 * whole run. The message functions pick a text through lang::pick, and those with a placeholder
 * have it filled in by with_value().
 */
#include "app/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lang/lang.h"
#include "rt/files.h"
#include "rt/logging.h"
#include "settings/settings.h"

namespace instance {

namespace {
constexpr std::string_view TARGET = "quillmar::instance";

// Each table in this file holds one text in Japanese, English and Korean, in that order.
constexpr lang::Texts ALREADY_RUNNING = {
    "Quillmar はすでに起動しています。同時に起動できるのは 1 つだけです。\n\n開いている Quillmar "
    "のウィンドウを使ってください。ウィンドウが見当たらないときは、システムモニターか端末（pkill -x quillmar）で "
    "quillmar を終了してから起動し直してください。",
    "Quillmar is already running. Only one copy can run at a time.\n\nUse the Quillmar window that is open. If you "
    "cannot find it, quit quillmar in your system monitor or a terminal (pkill -x quillmar) and start it again.",
    "Quillmar이 이미 실행 중입니다. 한 번에 하나만 실행할 수 있습니다.\n\n열려 있는 Quillmar 창을 사용해 주세요. 창이 "
    "보이지 않으면 시스템 모니터나 터미널(pkill -x quillmar)에서 quillmar을 종료한 뒤 다시 시작해 주세요.",
};

// with_port() looks for exactly "{port}", so a translation that spells it differently would show
// the placeholder to the user.
constexpr lang::Texts PORT_IN_USE = {
    "ポート {port} を使用できませんでした。別の Quillmar が起動していないか、他のアプリがこのポートを使っていないか確認"
    "してください。\n\n別のポートで起動するには「quillmar serve --port 3001」のように指定します。",
    "Port {port} could not be used. Check that another Quillmar is not running and that no other app is using this "
    "port.\n\nTo start on a different port, run it like \"quillmar serve --port 3001\".",
    "포트 {port}을(를) 사용할 수 없습니다. 다른 Quillmar이 실행 중이지 않은지, 다른 앱이 이 포트를 사용하고 있지 않은지 "
    "확인해 주세요.\n\n다른 포트로 시작하려면 \"quillmar serve --port 3001\"처럼 지정합니다.",
};

constexpr lang::Texts NOT_CONFIRMED = {
    "サーバーの起動を確認できませんでした。Quillmar を終了して、もう一度起動してください。",
    "Could not confirm that the server started. Quit Quillmar and start it again.",
    "서버가 시작되었는지 확인할 수 없습니다. Quillmar을 종료한 뒤 다시 시작해 주세요.",
};

constexpr lang::Texts NO_DISPLAY = {
    "ウィンドウを開く画面がありません（DISPLAY も WAYLAND_DISPLAY も使えません）。画面なしで動かすには --headless "
    "を付けて起動するか、scripts/run を使ってください。設定ページはそのとき、この PC のブラウザで http://localhost:{port}/ "
    "を開きます。",
    "There is no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY can be used). To run without one, "
    "start with --headless, or use scripts/run; the settings page is then http://localhost:{port}/ in a browser on "
    "this computer.",
    "창을 열 화면이 없습니다(DISPLAY도 WAYLAND_DISPLAY도 쓸 수 없습니다). 화면 없이 실행하려면 --headless를 붙여 "
    "시작하거나 scripts/run을 사용하세요. 그때 설정 페이지는 이 컴퓨터의 브라우저에서 http://localhost:{port}/ 를 "
    "엽니다.",
};

constexpr lang::Texts IN_WINDOW = {
    "http://localhost:{port}/ をウィンドウで表示します",
    "Showing http://localhost:{port}/ in the window",
    "http://localhost:{port}/ 을(를) 창에 표시합니다",
};

constexpr lang::Texts WINDOW_CLOSED = {
    "ウィンドウが閉じられました。後片付け中...",
    "The window was closed. Cleaning up...",
    "창이 닫혔습니다. 정리하는 중...",
};

constexpr lang::Texts INTERRUPTED = {
    "Ctrl+C を受け取りました。後片付け中...",
    "Ctrl+C received, cleaning up...",
    "Ctrl+C를 받았습니다. 정리하는 중...",
};

// Any other stop signal (SIGTERM, SIGHUP).
constexpr lang::Texts SIGNALLED = {
    "{signal} を受け取りました。後片付け中...",
    "{signal} received, cleaning up...",
    "{signal}를 받았습니다. 정리하는 중...",
};

constexpr lang::Texts SIGNALLED_AGAIN = {
    "{signal} をもう一度受け取りました。後片付けを待たずに終了します",
    "{signal} received again: quitting without waiting for the clean-up",
    "{signal}를 다시 받았습니다. 정리를 기다리지 않고 종료합니다",
};

constexpr lang::Texts TITLE = {
    "Quillmar を起動できません",
    "Quillmar could not start",
    "Quillmar을 시작할 수 없습니다",
};

// The lock file, opened without waiting and without following a link: a FIFO
// put in its place would block the start, and a link to a device would lock
// what every program shares. Anything but a regular file is refused.
rt::Result<rt::Fd> open_lock_file(const std::filesystem::path& path) {
  // O_CLOEXEC matters for the lock too: a flock belongs to the open file, so a program started
  // from here that inherited the descriptor would keep the lock held after this process had ended.
  rt::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) {
    // Saved first, because the lstat below may overwrite errno.
    const int err = errno;
    struct stat st {};
    // A FIFO without a reader answers ENXIO, a link ELOOP: neither says what is wrong.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return rt::Error("not a regular file");
    }
    return rt::sys_error(err);
  }
  // O_NOFOLLOW refuses only a link, so a device node, or a FIFO that has a reader, still gets this
  // far. fstat looks at the file that was really opened, whatever the path names by now.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return rt::sys_error(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return rt::Error("not a regular file");
  }
  return fd;
}
}  // namespace

// Everything that goes wrong, except another holder of the lock, gives Unprotected, so a missing
// folder or a file system without locks does not prevent the start. The file is not deleted
// afterwards; one left over from a crash does not block the next start, as the kernel drops a
// flock once its last descriptor closes.
Acquired acquire() {
  auto dir = settings::config_dir();
  if (!dir) {
    qlog::warn(TARGET, "二重起動の確認を省きます（設定フォルダが分かりません）");
    return {Outcome::Unprotected, std::nullopt};
  }
  auto path = *dir / "instance.lock";
  // The folder has to exist before the open: O_CREAT makes the file but not its parents.
  if (auto st = rt::create_private_dirs(*dir); !st) {
    qlog::warn(TARGET, "二重起動の確認を省きます（{} を開けません）: {}", path.string(), st.error().chain());
    return {Outcome::Unprotected, std::nullopt};
  }
  auto opened = open_lock_file(path);
  if (!opened) {
    qlog::warn(TARGET, "二重起動の確認を省きます（{} を開けません）: {}", path.string(), opened.error().message);
    return {Outcome::Unprotected, std::nullopt};
  }
  rt::Fd fd = std::move(*opened);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return {Outcome::AlreadyRunning, std::nullopt};
    }
    qlog::warn(TARGET, "二重起動の確認を省きます（{} をロックできません）: {}", path.string(), rt::os_text(err));
    return {Outcome::Unprotected, std::nullopt};
  }
  return {Outcome::Locked, Lock(std::move(fd))};
}

std::string already_running_message() { return std::string(lang::pick(ALREADY_RUNNING, lang::os())); }

namespace {

// The search goes on behind the inserted value, so a value that contained the key could not loop
// forever. In the English IN_WINDOW text "{port}" is found at 25; with "3000" put in, the next
// search starts at 29.
std::string with_value(const lang::Texts& texts, const std::string& key, const std::string& value) {
  std::string t(lang::pick(texts, lang::os()));
  for (auto pos = t.find(key); pos != std::string::npos; pos = t.find(key, pos + value.size())) {
    t.replace(pos, key.size(), value);
  }
  return t;
}

std::string with_port(const lang::Texts& texts, std::uint16_t port) {
  return with_value(texts, "{port}", std::to_string(port));
}

// sigabbrev_np leaves out the prefix, so SIGTERM comes back as "TERM" and is completed here. For a
// number it does not know it returns null, and the text becomes, for example, "signal 99".
std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig);
}

}  // namespace

std::string port_in_use_message(std::uint16_t port) { return with_port(PORT_IN_USE, port); }

std::string no_display_message(std::uint16_t port) { return with_port(NO_DISPLAY, port); }

std::string server_not_confirmed_message() { return std::string(lang::pick(NOT_CONFIRMED, lang::os())); }

std::string in_window_line(std::uint16_t port) { return with_port(IN_WINDOW, port); }

std::string window_closed_line() { return std::string(lang::pick(WINDOW_CLOSED, lang::os())); }

std::string interrupted_line() { return std::string(lang::pick(INTERRUPTED, lang::os())); }

// SIGINT is worded as Ctrl+C, while SIGTERM gives "SIGTERM received, cleaning up..." in English.
std::string signal_line(int sig) {
  return sig == SIGINT ? interrupted_line() : with_value(SIGNALLED, "{signal}", signal_name(sig));
}

std::string signalled_again_line(int sig) {
  return with_value(SIGNALLED_AGAIN, "{signal}", sig == SIGINT ? "Ctrl+C" : signal_name(sig));
}

std::string dialog_title() { return std::string(lang::pick(TITLE, lang::os())); }

}  // namespace instance
