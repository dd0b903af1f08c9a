// The owner of an extension's process: its start, its one stop path and what
// its stdout reader hands back (its end, the answers to forwarded calls).

#include <chrono>

#include "ext/adopted.h"
#include "ext/channel.h"
#include "ext/entry.h"
#include "ext/extensions.h"
#include "rt/logging.h"
#include "settings/settings.h"

namespace ext {

namespace {

constexpr std::string_view TARGET = "quillmar::ext";
constexpr std::string_view NOT_HERE = "この OS には対応していません";

// Stopping becomes Stopped once the stopped process has ended, unless the
// entry was started again meanwhile.
void mark_stopped(Entry& entry, std::uint64_t generation) {
  auto r = entry.run.lock();
  if (r->generation == generation && r->phase == Phase::Stopping) {
    r->phase = Phase::Stopped;
  }
}

// What the stopped run left behind in sessions of their own, given what is
// left of the stop's time. A run begun since keeps what is its own.
rt::Task<void> end_left_behind(Entry& entry, std::chrono::steady_clock::time_point deadline) {
  adopted::Whose whose{entry.id(), std::nullopt};
  {
    auto r = entry.run.lock();
    if (r->phase == Phase::Running && r->child) {
      whose.keep = r->generation;
    }
  }
  co_await rt::run_blocking([whose = std::move(whose), deadline] { adopted::end(whose, deadline); });
}

rt::Task<void> end_task(std::weak_ptr<Entry> entry, Stopped stopped, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto& process = stopped.child.process();
  if (!co_await process->wait_ended(limit)) {
    qlog::warn(TARGET, "拡張機能が標準入力を閉じても終わらないため、強制終了します");
    process->kill();
    (void)co_await process->wait_ended(KILLED_END);
  }
  if (stopped.job) {
    job::kill(*stopped.job);
  }
  if (auto e = entry.lock()) {
    mark_stopped(*e, stopped.generation);
    co_await end_left_behind(*e, deadline);
  }
}

}  // namespace

Stopped::~Stopped() {
  if (child.process()) {
    child.process()->kill();
  }
  if (job) {
    job::kill(*job);
  }
}

std::optional<Stopped> stop(Running& r) {
  ++r.generation;
  r.stdin.reset();
  r.drops.end();
  r.waiters.clear();
  auto job = std::exchange(r.job, std::nullopt);
  auto child = std::exchange(r.child, std::nullopt);
  if (!child) {
    if (job) {
      job::kill(*job);
    }
    r.phase = Phase::Stopped;
    return std::nullopt;
  }
  std::erase_if(r.stopping, [](const std::weak_ptr<Process>& w) {
    auto p = w.lock();
    return !p || p->ended();
  });
  r.stopping.push_back(child->process());
  r.phase = Phase::Stopping;
  return Stopped(std::move(*child), std::move(job), r.generation);
}

void end_in_background(const std::shared_ptr<Entry>& entry, Stopped stopped, std::chrono::milliseconds limit) {
  auto ex = stopped.child.executor();
  if (!ex) {
    return;  // `stopped` goes here: killed at once
  }
  rt::spawn(*ex, end_task(entry, std::move(stopped), limit), "extension stop");
}

rt::Task<void> wait_ended(std::shared_ptr<Entry> entry, Stopped stopped, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto& process = stopped.child.process();
  if (!co_await process->wait_ended(limit)) {
    qlog::warn(TARGET, "拡張機能 {} が標準入力を閉じても終わらないため、強制終了します", entry->id());
    process->kill();
    while (!co_await process->wait_ended(limit)) {
    }
  }
  if (stopped.job) {
    job::kill(*stopped.job);
  }
  mark_stopped(*entry, stopped.generation);
  co_await end_left_behind(*entry, deadline);
}

void Extensions::launch(const std::shared_ptr<Entry>& entry, Running& r) const {
  const auto& found = entry->found;
  const std::string& id = found.manifest.id;
  if (!found.exe) {
    qlog::info(TARGET, "拡張機能 {} は起動しません（{}）", id, NOT_HERE);
    return;
  }
  const rt::Executor* ex = runtime->get();
  const HubSender* to_hub = hub_tx->get();
  if (ex == nullptr || to_hub == nullptr) {
    return;
  }
  if (auto stopped = stop(r)) {
    end_in_background(entry, std::move(*stopped), STOP_LIMIT);
  }

  // The run's number goes into its environment: what it starts carries it.
  const std::uint64_t generation = r.generation + 1;
  auto spawned = spawn(*found.exe, id, generation);
  if (!spawned) {
    qlog::warn(TARGET, "拡張機能 {} を起動できません（{}）: {}", id, found.exe->string(), spawned.error().message);
    return;
  }
  auto process = spawned->process;
  qlog::info(TARGET, "拡張機能 {} を起動しました（pid {}）", id, process->pid());
  r.generation = generation;
  r.ended.reset();
  std::weak_ptr<Entry> watched = entry;
  watch_exit(*ex, process, [watched, generation, to_hub = *to_hub](std::optional<ExitStatus> status) {
    if (auto e = watched.lock()) {
      process_ended(e, generation, status, to_hub);
    }
  });

  auto [tx, rx] = stdin_queue();
  start_stdin_writer(*ex, std::move(rx), std::move(spawned->stdin_fd));
  rt::Json config = nullptr;
  if (auto s = settings::Settings::read()) {
    if (auto it = s->extensions.find(id); it != s->extensions.end()) {
      config = it->second.config;
    }
  }
  (void)tx.try_send(rt::dump(protocol::Registered{std::move(config)}.write()));
  auto stdin = std::make_shared<StdinTx>(std::move(tx));

  const Router* routes = router->get();
  std::weak_ptr<Entry> weak = entry;
  ReaderParts parts{id, std::move(spawned->stdout_fd), stdin, *to_hub, routes != nullptr ? *routes : Router(),
                    [weak, generation](const rt::Json& msg) {
                      if (auto e = weak.lock()) {
                        complete_api(*e, generation, msg);
                      }
                    },
                    [weak, generation] {
                      if (auto e = weak.lock()) {
                        Extensions::closed(e, generation);
                      }
                    }};
  start_stdout_reader(*ex, std::move(parts));

  r.child.emplace(process, *ex);
  r.job = job::Job{process->pid(), process};
  r.stdin = std::move(stdin);
  r.drops = Drops(id);
  r.phase = Phase::Running;
}

namespace {

// The current run ended by itself (its output or its process ended before any
// stop of ours).
void end_by_itself(const std::string& id, Running& r, std::uint64_t generation) {
  qlog::info(TARGET, "拡張機能 {} が終了しました", id);
  r.ended_run = generation;
  r.ended.emplace();
  // Killed first, then its group while it is still unreaped; its exit watch
  // reaps it.
  stop(r).reset();
  r.phase = Phase::Stopped;
}

}  // namespace

void Extensions::closed(const std::shared_ptr<Entry>& entry, std::uint64_t generation) {
  auto r = entry->run.lock();
  if (generation != r->generation) {
    return;  // an older run's end: the current one is left alone
  }
  end_by_itself(entry->id(), *r, generation);
}

void process_ended(const std::shared_ptr<Entry>& entry, std::uint64_t generation, std::optional<ExitStatus> status,
                   const HubSender& to_hub) {
  bool by_itself = false;
  {
    auto r = entry->run.lock();
    if (r->generation == generation) {
      // Its output may still be open in a program it started: the run is
      // over all the same.
      end_by_itself(entry->id(), *r, generation);
    }
    if (r->ended_run == generation) {
      if (status) {
        qlog::info(TARGET, "拡張機能 {} のプロセスが終わりました（{} {}）", entry->id(),
                   status->signalled ? "シグナル" : "終了コード", status->value);
      }
      r->ended = Running::End{status};
      by_itself = true;
    }
  }
  (void)to_hub.send_now(HubMessage{entry->id(), nullptr, nullptr, 0, HubMessage::Kind::ProcessEnded, by_itself});
}

void complete_api(Entry& entry, std::uint64_t generation, const rt::Json& msg) {
  auto req_id = protocol::non_negative_integer(protocol::ExtApiResponse::read(msg).req_id);
  if (!req_id) {
    return;
  }
  rt::OneshotSender<rt::Json> waiter;
  {
    auto r = entry.run.lock();
    if (r->generation != generation) {
      return;
    }
    auto it = r->waiters.find(*req_id);
    if (it == r->waiters.end()) {
      return;
    }
    waiter = std::move(it->second);
    r->waiters.erase(it);
  }
  waiter.send(msg);
}

}  // namespace ext
