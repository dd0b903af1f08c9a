#pragma once
// Prepares the virtual display in the background right after start-up, so the
// server answers at once, and keeps the outcome for the pages.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "rt/error.h"
#include "rt/json.h"
#include "vdisplay/macos_backend/vdisplay.h"

namespace setup {

inline constexpr std::string_view INITIAL_TEXT = "起動しています…";
inline constexpr std::string_view CHECKING_TEXT = "仮想ディスプレイドライバーを確認しています…";
inline constexpr std::string_view CREATING_TEXT = "仮想ディスプレイを作成しています…";
inline constexpr std::string_view PICKING_TEXT =
    "PC の画面に出た確認で、スマホに映すモニターを選んでください（デスクトップポータル）…";
inline constexpr std::string_view FAILURE_TITLE = "仮想ディスプレイを作成できませんでした";
inline constexpr std::string_view PICK_FAILURE_TITLE = "スマホに映すモニターを用意できませんでした";

struct Failure {
  std::string title;
  std::string hint;
  std::string detail;
  static Failure make(std::string title, const rt::Error& error);
};

struct Preparing {
  std::string message;
};
struct Ready {};
using State = std::variant<Preparing, Ready, Failure>;

class Setup : public std::enable_shared_from_this<Setup> {
 public:
  static std::shared_ptr<Setup> create(vdisplay::macos_backend::VDisplayHandle vd, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t fps);

  // Starts one attempt on a new thread; false while one is running (or when
  // no thread could be started: the state then says why).
  bool start();
  // Why a phone cannot stream yet, as the "vd-error" body; nothing when ready.
  std::optional<rt::Json> unavailable_reason() const;
  State state() const;
  bool running() const;
  // Waits until no attempt is running; false when one still is after `limit`.
  bool wait_idle(std::chrono::steady_clock::duration limit) const;

 private:
  Setup(vdisplay::macos_backend::VDisplayHandle vd, std::uint32_t w, std::uint32_t h, std::uint32_t fps);
  void run_attempt();

  vdisplay::macos_backend::VDisplayHandle vd_;
  mutable std::mutex mu_;  // guards state_ and running_ together
  mutable std::condition_variable idle_;  // running_ became false
  State state_;
  bool running_ = false;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t fps_;
};

}  // namespace setup
