#include <algorithm>
#include <thread>

#include "ext/adopted.h"
#include "ext/entry.h"
#include "ext/ext.h"
#include "rt/logging.h"

namespace ext {

namespace {
constexpr std::string_view TARGET = "quillmar::ext";
constexpr auto POLL = std::chrono::milliseconds(50);
}  // namespace

void shutdown() {
  const auto* entries = ENTRIES.get();
  if (entries == nullptr || !*entries) {
    return;
  }
  stop_all(**entries, QUIT_LIMIT);
}

void kill_now() { adopted::kill_all_now(); }

void stop_all(const EntryList& entries, std::chrono::milliseconds limit) {
  struct Left {
    std::string id;
    std::shared_ptr<Process> process;
  };
  std::vector<Left> left;
  std::vector<Stopped> held;  // what is still running when we let go is killed
  for (const auto& e : entries) {
    auto r = e->run.lock();
    if (auto stopped = stop(*r)) {
      held.push_back(std::move(*stopped));
    }
    // The one just stopped, and those a disable stopped a moment ago, get
    // the same bound.
    for (const auto& w : r->stopping) {
      if (auto p = w.lock(); p && !p->ended()) {
        left.push_back({e->id(), std::move(p)});
      }
    }
    r->stopping.clear();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!left.empty()) {
    // An ended process is reaped after its group was killed.
    std::erase_if(left, [](Left& l) { return l.process->reap_if_ended(); });
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(POLL);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  for (auto& l : left) {
    qlog::warn(TARGET, "拡張機能 {} が終了時に {} 秒以内に終わらないため、強制終了します", l.id, seconds);
    l.process->kill();
    l.process->kill_group();
  }
  const auto killed_by = std::chrono::steady_clock::now() + KILLED_END;
  while (std::any_of(left.begin(), left.end(), [](Left& l) { return !l.process->ended(); }) &&
         std::chrono::steady_clock::now() < killed_by) {
    std::this_thread::sleep_for(POLL);
  }
  // Then what they started in sessions of their own, in the same time (at
  // once when it is up).
  adopted::end({}, deadline);
}

}  // namespace ext
