/*
 * Turns a cell's sound action into a checked job and has a single background thread start and stop
 * the player processes. job_from_action validates on the caller's thread and passes the job to
 * queue(), which creates the worker on first use. The worker alone touches the list of players, so
 * that list needs no lock; the mutex covers just the sender. Failures after queueing can no longer
 * reach the caller and are logged.
 */
#include "files/sound.h"

#include <sys/stat.h>

#include <chrono>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/child.h"
#include "base/output.h"
#include "base/text.h"
#include "files/media.h"
#include "rt/channel.h"

namespace ferntile::sound {

namespace {

// Owns its process: removing a Player from the list ends the sound, unless the process was
// detached before.
struct Player {
  child::Process process;
  std::filesystem::path path;
};

class Worker {
 public:
  explicit Worker(rt::Receiver<Job> inbox) : inbox_(std::move(inbox)) {}

  void run() {
    for (;;) {
      bool closed = false;
      // The timeout lets the worker collect finished players about twice a second even when no
      // jobs arrive.
      auto job = inbox_.recv_for(std::chrono::milliseconds(500), &closed);
      if (closed) {
        // Players left running go on playing; the host's stop ends them.
        for (auto& p : players_) {
          p.process.detach();
        }
        return;
      }
      if (!job) {
        reap();
        continue;
      }
      if (std::holds_alternative<StopAll>(*job)) {
        players_.clear();  // each player is killed and waited for as it goes
        continue;
      }
      play_job(std::get<Play>(*job));
    }
  }

 private:
  void reap() {
    players_.remove_if([](Player& p) { return p.process.try_wait().has_value(); });
  }

  // Matches by path, so all overlapping copies of the sound end together.
  void stop(const std::filesystem::path& path) {
    players_.remove_if([&](const Player& p) { return p.path == path; });
  }

  void play_job(const Play& job) {
    // A player that ended since the last pass must go first; otherwise "toggle" would take the
    // sound as still playing and stop it instead of starting it again.
    reap();
    const bool playing =
        std::any_of(players_.begin(), players_.end(), [&](const Player& p) { return p.path == job.path; });
    if (job.mode == "toggle") {
      if (playing) {
        stop(job.path);
        return;
      }
    } else if (job.mode == "restart") {
      // Falls through to start(), as does a mode other than "toggle" or "restart", which leaves
      // running copies alone.
      stop(job.path);
    }
    start(job);
  }

  void start(const Play& job) {
    auto proc = child::spawn(player_command(job), {child::In::Null, child::Out::ToStderr, child::Err::Inherit});
    if (!proc) {
      log_error(fmt::format("音を鳴らせません: {}", proc.error().message));
      return;
    }
    players_.push_back({std::move(*proc), job.path});
  }

  rt::Receiver<Job> inbox_;
  std::list<Player> players_;  // in start order
};

// The worker's inbox, made with the worker by the first job of the process
// and never dropped.
struct Inbox {
  std::mutex mu;
  rt::Sender<Job> sender;
};
Inbox& inbox() {
  static Inbox box;
  return box;
}

void queue(Job job) {
  rt::Sender<Job> sender;
  {
    std::lock_guard lk(inbox().mu);
    // The lock makes the test and the creation one step, so two first jobs at the same time cannot
    // start two workers.
    if (!inbox().sender) {
      auto [tx, rx] = rt::unbounded<Job>();
      inbox().sender = tx;
      std::thread([rx = std::move(rx)]() mutable { Worker(std::move(rx)).run(); }).detach();
    }
    // Copied under the lock and used after it, so sending does not hold up other callers.
    sender = inbox().sender;
  }
  sender.send_now(std::move(job));  // a job that cannot be delivered is dropped
}

}  // namespace

std::vector<std::string> player_command(const Play& job) {
  if (job.path.extension() == ".m4a") {
    return {"gst-play-1.0", "--no-interactive", "-q", fmt::format("--volume={:.2f}", job.volume / 100.0f),
            job.path.string()};
  }
  // paplay counts 65536 as full volume, so 50 percent gives 32768. Multiplying before dividing
  // matters: 50 / 100 in integers would be 0.
  return {"paplay", fmt::format("--volume={}", job.volume * 65536 / 100), job.path.string()};
}

rt::Result<void> job_from_action(const rt::Json& action) {
  const rt::Json* mode_v = rt::member(action, "mode");
  std::string mode = mode_v != nullptr && mode_v->is_string() ? mode_v->get<std::string>() : "toggle";
  // Handled before the checks below, because stopping everything needs no sound in the action.
  if (mode == "stopAll") {
    queue(StopAll{});
    return {};
  }
  const std::string sound = str_field(action, "sound");
  if (sound.size() < 7 || !sound.starts_with("sounds/")) {
    return rt::Error("音が選ばれていません");
  }
  const std::string name = sound.substr(7);
  // An accepted name is hexadecimal digits, a dot and a known extension, so it holds no separator
  // and the joined path stays in the sounds folder.
  if (!files::media_kind(name, files::MediaKind::Sound)) {
    return rt::Error("音のファイル名が正しくありません");
  }
  auto dir = files::media_dir(files::MediaKind::Sound);
  if (!dir) {
    return rt::Error("FERNTILE のフォルダが分かりません");
  }
  auto path = *dir / name;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return rt::Error("音のファイルが見つかりません。選び直してください");
  }
  unsigned volume = 100;
  if (const rt::Json* v = rt::member(action, "volume"); v != nullptr && v->is_number_integer()) {
    // The unsigned test comes first because a value above the signed range cannot be read as
    // int64. 150 becomes 100; a negative or fractional volume keeps the default 100.
    if (v->is_number_unsigned() || v->get<std::int64_t>() >= 0) {
      volume = static_cast<unsigned>(std::min<std::uint64_t>(v->get<std::uint64_t>(), 100));
    }
  }
  queue(Play{path, std::move(mode), volume});
  return {};
}

}  // namespace ferntile::sound
