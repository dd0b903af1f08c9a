#include "ext/extensions.h"

#include <algorithm>
#include <chrono>

#include "ext/channel.h"
#include "rt/json_strict.h"
#include "rt/logging.h"
#include "settings/settings.h"

namespace ext {

namespace {

constexpr std::string_view TARGET = "quillmar::ext";
constexpr std::string_view NOT_HERE = "この OS には対応していません";
constexpr auto STOP_LIMIT = std::chrono::seconds(10);
constexpr auto FORWARD_LIMIT = std::chrono::seconds(10);

// A JSON number that is a non-negative integer.
std::optional<std::uint64_t> non_negative_integer(const rt::Json* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    return v->get<std::uint64_t>();
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

rt::Task<void> stop_task(ChildHandle child, std::optional<job::Job> job) {
  if (!co_await child.process()->wait_ended(STOP_LIMIT)) {
    qlog::warn(TARGET, "拡張機能が標準入力を閉じても終わらないため、強制終了します");
    child.process()->kill();
  }
  if (job) {
    job::kill(*job);
  }
}

}  // namespace

// ---- Events -------------------------------------------------------------------

ExtEvent ExtEvent::mobile_joined(std::string id) {
  ExtEvent e;
  e.kind = Kind::MobileJoined;
  e.id = std::move(id);
  return e;
}

ExtEvent ExtEvent::mobile_left(std::string id) {
  ExtEvent e;
  e.kind = Kind::MobileLeft;
  e.id = std::move(id);
  return e;
}

ExtEvent ExtEvent::stream_started(std::int32_t width, std::int32_t height, bool rotated) {
  ExtEvent e;
  e.kind = Kind::StreamStarted;
  e.width = width;
  e.height = height;
  e.rotated = rotated;
  return e;
}

ExtEvent ExtEvent::stream_stopped() { return ExtEvent{}; }

rt::Json ExtEvent::to_json() const {
  rt::Json v{{"type", "ext-event"}};
  switch (kind) {
    case Kind::MobileJoined:
      v["event"] = "mobile-joined";
      v["id"] = id;
      break;
    case Kind::MobileLeft:
      v["event"] = "mobile-left";
      v["id"] = id;
      break;
    case Kind::StreamStarted:
      v["event"] = "stream-started";
      v["width"] = width;
      v["height"] = height;
      v["rotated"] = rotated;
      break;
    case Kind::StreamStopped:
      v["event"] = "stream-stopped";
      break;
  }
  return v;
}

// ---- Loading --------------------------------------------------------------------

Extensions Extensions::load() {
  auto settings = settings::Settings::read().value_or(settings::Settings{});
  return from_found(manifest::scan(), settings);
}

Extensions Extensions::from_found(std::vector<manifest::Found> found, const settings::Settings& settings) {
  auto list = std::make_shared<EntryList>();
  for (auto& f : found) {
    if (f.exe_missing) {
      qlog::warn(TARGET, "拡張機能 {} の実行ファイルが見つからないため、読み込みません", f.manifest.id);
      continue;
    }
    auto entry = std::make_shared<Entry>();
    bool enabled = f.manifest.enabled_by_default;
    if (auto it = settings.extensions.find(f.manifest.id); it != settings.extensions.end() && it->second.enabled) {
      enabled = *it->second.enabled;
    }
    entry->found = std::move(f);
    entry->running.lock()->enabled = enabled;
    list->push_back(std::move(entry));
  }
  Extensions out;
  out.entries = std::move(list);
  return out;
}

std::shared_ptr<Entry> Extensions::find(std::string_view id) const {
  for (const auto& e : *entries) {
    if (e->id() == id) {
      return e;
    }
  }
  return nullptr;
}

void Extensions::start(rt::Executor ex, HubSender to_hub, Router routes) const {
  runtime->set(std::move(ex));
  hub_tx->set(std::move(to_hub));
  router->set(std::move(routes));
  ENTRIES.set(entries);
  for (const auto& e : *entries) {
    auto r = e->running.lock();
    if (r->enabled) {
      launch(e->found, *r);
    }
  }
}

// ---- Processes ------------------------------------------------------------------

void Extensions::launch(const manifest::Found& found, Running& running) const {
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
  stop_child(running);

  auto spawned = spawn(*found.exe, id);
  if (!spawned) {
    qlog::warn(TARGET, "拡張機能 {} を起動できません（{}）: {}", id, found.exe->string(), spawned.error().message);
    return;
  }
  auto process = spawned->process;
  qlog::info(TARGET, "拡張機能 {} を起動しました（pid {}）", id, process->pid());
  watch_exit(*ex, process);
  const std::uint64_t generation = ++running.generation;

  auto [tx, rx] = rt::bounded<std::string>(STDIN_QUEUE_LINES);
  start_stdin_writer(*ex, std::move(rx), std::move(spawned->stdin_fd));
  rt::Json config = nullptr;
  if (auto s = settings::Settings::read()) {
    if (auto it = s->extensions.find(id); it != s->extensions.end()) {
      config = it->second.config;
    }
  }
  (void)tx.try_send(rt::dump(rt::Json{{"config", std::move(config)}, {"type", "ext-registered"}}));
  auto stdin = std::make_shared<StdinTx>(std::move(tx));

  const Router* routes = router->get();
  start_stdout_reader(*ex, ReaderParts{id, std::move(spawned->stdout_fd), stdin, *to_hub,
                                       routes != nullptr ? *routes : Router(), generation});

  if (running.job) {
    job::kill(*running.job);
  }
  running.child.emplace(process, *ex);
  running.job = job::Job{process->pid(), process};
  running.stdin = std::move(stdin);
}

void stop_child(Running& running) {
  ++running.generation;
  running.stdin.reset();
  running.waiters.clear();
  auto job = std::exchange(running.job, std::nullopt);
  auto child = std::exchange(running.child, std::nullopt);
  if (child) {
    std::erase_if(running.stopping, [](const std::weak_ptr<Process>& w) {
      auto p = w.lock();
      return !p || p->ended();
    });
    running.stopping.push_back(child->process());
    if (auto ex = child->executor()) {
      rt::spawn(*ex, stop_task(std::move(*child), std::move(job)), "extension stop");
      return;
    }
    child->process()->kill();
    if (job) {
      job::kill(*job);
    }
    return;
  }
  if (job) {
    job::kill(*job);
  }
}

void Extensions::closed(std::string_view id, const rt::Json& generation) const {
  auto n = non_negative_integer(&generation);
  auto entry = find(id);
  if (!n || !entry) {
    return;
  }
  auto r = entry->running.lock();
  if (*n != r->generation) {
    return;  // an older run's end: the current one is left alone
  }
  qlog::info(TARGET, "拡張機能 {} が終了しました", id);
  r->stdin.reset();
  r->waiters.clear();
  // Killed first, then its group while it is still unreaped; its exit watch
  // reaps it.
  auto child = std::exchange(r->child, std::nullopt);
  child.reset();
  if (r->job) {
    job::kill(*r->job);
    r->job.reset();
  }
}

rt::Task<std::optional<rt::Json>> Extensions::set_enabled(std::string id, bool enabled) const {
  auto entry = find(id);
  if (!entry) {
    co_return std::nullopt;
  }
  if (enabled && !entry->found.exe) {
    co_return rt::Json{{"error", NOT_HERE}, {"id", id}, {"ok", false}};
  }
  co_await rt::run_blocking([self = *this, entry, enabled] {
    auto r = entry->running.lock();
    if (r->enabled != enabled) {
      r->enabled = enabled;
      if (enabled) {
        self.launch(entry->found, *r);
      } else {
        stop_child(*r);
      }
    }
  });
  co_await rt::run_blocking([id, enabled] {
    if (auto saved = settings::Settings::update([&](settings::Settings& s) { s.extensions[id].enabled = enabled; });
        !saved) {
      qlog::warn(TARGET, "拡張機能 {} の有効・無効を保存できませんでした: {}", id, saved.error().chain());
    }
  });
  co_return rt::Json{{"enabled", enabled}, {"id", id}, {"ok", true}};
}

// ---- Messages into extensions ---------------------------------------------------

void push_text(const StdinTx& tx, std::string line) {
  if (tx.try_send(std::move(line)) != rt::TrySend::Sent) {
    qlog::warn(TARGET, "拡張機能が受け取らないため、メッセージを捨てました");
  }
}

void push(const StdinTx& tx, const rt::Json& value) { push_text(tx, rt::dump(value)); }

void Extensions::forward_message(std::optional<std::string> mobile_id, const rt::Json& msg) const {
  const std::string* ext_id = rt::text_member(msg, "ext");
  if (ext_id == nullptr) {
    return;
  }
  auto entry = find(*ext_id);
  if (!entry) {
    return;
  }
  rt::Json line = mobile_id ? rt::Json{{"from", "mobile"}, {"mobileId", *mobile_id}} : rt::Json{{"from", "host"}};
  line["msg"] = msg;
  line["type"] = "ext-message";
  std::string text = rt::dump(line);
  auto r = entry->running.lock();
  if (r->stdin) {
    push_text(*r->stdin, std::move(text));
  }
}

void Extensions::emit(const ExtEvent& event) const {
  const std::string text = rt::dump(event.to_json());
  for (const auto& e : *entries) {
    auto r = e->running.lock();
    if (r->stdin) {
      push_text(*r->stdin, text);
    }
  }
}

// ---- Forwarded HTTP calls -------------------------------------------------------

std::string forwarded_body(std::string text) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (!rt::is_json(text, LINE_DEPTH)) {
    return "null";
  }
  // Trimmed and flattened in place: the body is not held twice.
  text.resize(text.find_last_not_of(" \t\r\n") + 1);
  text.erase(0, text.find_first_not_of(" \t\r\n", text.starts_with(bom) ? bom.size() : 0));
  // Line breaks in a JSON text can only be spaces between its tokens.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

rt::Task<ForwardReply> Extensions::forward_api(std::string id, std::string method, std::string path,
                                               std::string body) const {
  auto entry = find(id);
  if (!entry) {
    co_return ForwardReply{404, std::nullopt};
  }
  std::uint64_t req_id = 0;
  rt::OneshotReceiver<rt::Json> answer;
  {
    auto r = entry->running.lock();
    if (!r->stdin) {
      co_return ForwardReply{503, std::nullopt};
    }
    req_id = ++r->last_req_id;
    auto [tx, rx] = rt::oneshot<rt::Json>();
    answer = std::move(rx);
    r->waiters.emplace(req_id, std::move(tx));
    // {"body": ..., then the other members in their (sorted) order.
    const std::string rest = rt::dump(rt::Json{{"method", method}, {"path", path}, {"reqId", req_id}, {"type", "ext-api"}});
    std::string line;
    line.reserve(body.size() + rest.size() + 8);
    line.append(R"({"body":)").append(body).append(",").append(rest, 1);
    std::string().swap(body);
    if (r->stdin->try_send(std::move(line)) != rt::TrySend::Sent) {
      r->waiters.erase(req_id);
      co_return ForwardReply{503, std::nullopt};
    }
  }
  auto got = co_await rt::with_timeout(FORWARD_LIMIT, answer.recv());
  if (!got) {
    entry->running.lock()->waiters.erase(req_id);  // given up: a late answer finds nobody
    co_return ForwardReply{504, std::nullopt};
  }
  if (!*got) {
    co_return ForwardReply{503, std::nullopt};
  }
  const rt::Json& msg = **got;
  unsigned status = 200;
  if (auto s = non_negative_integer(rt::member(msg, "status")); s && *s >= 100 && *s <= 999) {
    status = static_cast<unsigned>(*s);
  }
  const rt::Json* b = rt::member(msg, "body");
  co_return ForwardReply{status, b != nullptr ? *b : rt::Json(nullptr)};
}

void Extensions::complete_api(std::string_view id, const rt::Json& msg) const {
  auto entry = find(id);
  auto req_id = non_negative_integer(rt::member(msg, "reqId"));
  if (!entry || !req_id) {
    return;
  }
  rt::OneshotSender<rt::Json> waiter;
  {
    auto r = entry->running.lock();
    auto it = r->waiters.find(*req_id);
    if (it == r->waiters.end()) {
      return;
    }
    waiter = std::move(it->second);
    r->waiters.erase(it);
  }
  waiter.send(msg);
}

// ---- Settings transfer ----------------------------------------------------------

std::vector<TransferTarget> Extensions::transfer_list() const {
  std::vector<TransferTarget> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    const auto& m = e->found.manifest;
    TransferTarget t{m.id, m.name, m.version, false, e->found.folder, m.backup};
    t.enabled = e->running.lock()->enabled;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace ext
