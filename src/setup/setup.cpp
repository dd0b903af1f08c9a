#include "setup/setup.h"

#include <thread>

#include "rt/logging.h"
#include "rt/numeric.h"

namespace setup {

namespace {
constexpr std::string_view TARGET = "quillmar::setup";
constexpr std::string_view ADMIN_HINT =
    "ドライバーの導入には、管理者権限の確認で「はい」を選ぶ必要があります。もう一度試して、確認の画面で「はい」を選んでください。";
constexpr std::string_view RESTART_HINT =
    "もう一度試しても直らないときは、Quillmar を終了してから起動し直してください。それでも直らない場合は、端末から "
    "quillmar を起動すると、そこにログが出ます。";
constexpr std::string_view PREPARING_REASON = "PC 側で仮想ディスプレイを準備中です。しばらくお待ちください…";
constexpr std::string_view PICKING_REASON = "PC の画面で、スマホに映すモニターを選んでください…";
}  // namespace

Failure Failure::make(std::string title, const rt::Error& error) {
  std::string detail = error.chain();
  bool admin = detail.find("キャンセル") != std::string::npos || detail.find("UAC") != std::string::npos;
  return Failure{std::move(title), std::string(admin ? ADMIN_HINT : RESTART_HINT), std::move(detail)};
}

std::shared_ptr<Setup> Setup::create(vdisplay::macos_backend::VDisplayHandle vd, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t fps) {
  return std::shared_ptr<Setup>(new Setup(std::move(vd), width, height, fps));
}

Setup::Setup(vdisplay::macos_backend::VDisplayHandle vd, std::uint32_t w, std::uint32_t h, std::uint32_t fps)
    : vd_(std::move(vd)), state_(Preparing{std::string(INITIAL_TEXT)}), width_(w), height_(h), fps_(fps) {}

bool Setup::start() {
  {
    std::lock_guard lk(mu_);
    if (running_) {
      return false;
    }
    running_ = true;
    state_ = Preparing{std::string(CHECKING_TEXT)};
  }
  try {
    std::thread([self = shared_from_this()] { self->run_attempt(); }).detach();
  } catch (const std::system_error& e) {
    // Without a thread nothing would ever clear `running_`, and no retry could
    // start. No attempt began, so the caller is not told one did.
    auto failure = Failure::make(std::string(FAILURE_TITLE), rt::Error("set-up thread", rt::Error(e.what())));
    qlog::error(TARGET, "setup failed: {} ({})", failure.title, failure.detail);
    std::lock_guard lk(mu_);
    running_ = false;
    state_ = std::move(failure);
    idle_.notify_all();
    return false;
  }
  return true;
}

void Setup::run_attempt() {
  {
    std::lock_guard lk(mu_);
    state_ = Preparing{std::string(CREATING_TEXT)};
  }
  rt::Result<void> result;
  bool picked = false;
  try {
    // The user's pick of the monitor to mirror, where it is asked for, comes
    // before the lock: the display routes answer while the user decides.
    result = vdisplay::macos_backend::pick_mirrored_monitor([this] {
      std::lock_guard lk(mu_);
      state_ = Preparing{std::string(PICKING_TEXT)};
    });
    picked = result.ok();
    if (result) {
      {
        std::lock_guard lk(mu_);
        state_ = Preparing{std::string(CREATING_TEXT)};
      }
      std::lock_guard vk(vd_->mu);
      result =
          vd_->vd.create(rt::saturating_cast<std::int32_t>(width_), rt::saturating_cast<std::int32_t>(height_), fps_);
    }
  } catch (const std::exception& e) {
    // A fault inside the display code must not leave `running_` set (no retry
    // could ever start) nor end the process from a detached thread.
    result = rt::Error(e.what());
  }
  std::lock_guard lk(mu_);
  if (!result) {
    auto failure = Failure::make(std::string(picked ? FAILURE_TITLE : PICK_FAILURE_TITLE), result.error());
    qlog::error(TARGET, "setup failed: {} ({})", failure.title, failure.detail);
    state_ = std::move(failure);
  } else {
    state_ = Ready{};
  }
  running_ = false;
  idle_.notify_all();
}

std::optional<rt::Json> Setup::unavailable_reason() const {
  std::lock_guard lk(mu_);
  if (std::holds_alternative<Ready>(state_)) {
    return std::nullopt;
  }
  if (const auto* f = std::get_if<Failure>(&state_)) {
    return rt::Json{{"error", fmt::format("PC 側の準備に失敗しました（{}）。PC の Quillmar の画面を確認してください。", f->title)},
                    {"failed", f->title},
                    {"preparing", false}};
  }
  // While the user is asked on the computer, the phone says so.
  const auto* p = std::get_if<Preparing>(&state_);
  const bool picking = p != nullptr && p->message == PICKING_TEXT;
  return rt::Json{{"error", picking ? PICKING_REASON : PREPARING_REASON}, {"preparing", true}};
}

State Setup::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

bool Setup::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool Setup::wait_idle(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, limit, [this] { return !running_; });
}

}  // namespace setup
