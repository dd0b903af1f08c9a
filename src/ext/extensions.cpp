/*
 * Builds the extension list, switches its entries on and off, and carries messages and HTTP calls
 * into their processes. The list is fixed once loaded and shared between copies of Extensions;
 * what changes is each entry's run state, behind its own lock. That lock is a blocking mutex, so
 * operations that wait take what they need out of its scope before they suspend. `start` fills the
 * slots for the executor, the hub and the router, then launches whatever is enabled.
 */
#include "ext/extensions.h"

#include <algorithm>
#include <chrono>

#include "ext/adopted.h"
#include "ext/channel.h"
#include "ext/entry.h"
#include "rt/json_strict.h"
#include "rt/logging.h"
#include "settings/settings.h"

namespace ext {

namespace {

constexpr std::string_view TARGET = "quillmar::ext";
constexpr std::string_view NOT_HERE = "この OS には対応していません";
constexpr auto FORWARD_LIMIT = std::chrono::seconds(10);
// How often the adopted programs that ended on their own are reaped.
constexpr auto REAP_EVERY = std::chrono::seconds(10);

rt::Task<void> reap_adopted() {
  for (;;) {
    co_await rt::sleep(REAP_EVERY);
    co_await rt::run_blocking([] { adopted::reap(); });
  }
}

ExtInfo info_of(Entry& e) {
  ExtInfo out;
  out.found = e.found;
  auto r = e.run.lock();
  out.enabled = r->enabled;
  out.connected = r->phase == Phase::Running;
  if (out.connected) {
    out.state = ExtInfo::State::Running;
  } else if (r->enabled && r->phase == Phase::Stopped && r->ended) {
    // Ended needs all three: still enabled, nothing running or stopping, and a recorded end.
    // `exit` may be empty even so, when the status is not known.
    out.state = ExtInfo::State::Ended;
    out.exit = r->ended->status;
  }
  return out;
}

}  // namespace

// ---- Loading --------------------------------------------------------------------

Extensions Extensions::load() {
  // Unreadable settings count as empty, so the manifest defaults decide.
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
    // A saved choice wins over the manifest, but only if the entry holds one: default true with
    // saved false gives false, while an entry without a value keeps true.
    if (auto it = settings.extensions.find(f.manifest.id); it != settings.extensions.end() && it->second.enabled) {
      enabled = *it->second.enabled;
    }
    entry->found = std::move(f);
    entry->run.lock()->enabled = enabled;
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

std::vector<ExtInfo> Extensions::list() const {
  std::vector<ExtInfo> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    out.push_back(info_of(*e));
  }
  return out;
}

std::optional<ExtInfo> Extensions::info(std::string_view id) const {
  auto entry = find(id);
  if (!entry) {
    return std::nullopt;
  }
  return info_of(*entry);
}

void Extensions::start(rt::Executor ex, HubSender to_hub, Router routes) const {
  runtime->set(std::move(ex));
  hub_tx->set(std::move(to_hub));
  router->set(std::move(routes));
  // Published before the first launch, so that `shutdown`, which returns at once while ENTRIES is
  // empty, finds the processes started below.
  ENTRIES.set(entries);
  // What an extension starts in a session of its own comes to us when its
  // parent ends, so that its stop can end it too.
  if (auto made = adopted::become_subreaper(); !made) {
    qlog::warn(TARGET, "拡張機能が別のセッションで起動したプログラムを終了時に止められません: {}", made.error().chain());
  } else {
    rt::spawn(*runtime->get(), reap_adopted(), "adopted program reaper");
  }
  for (const auto& e : *entries) {
    auto r = e->run.lock();
    if (r->enabled) {
      launch(e, *r);
    }
  }
}

// ---- Switching, stopping, restarting --------------------------------------------

rt::Task<std::optional<rt::Json>> Extensions::set_enabled(std::string id, bool enabled, bool start_again) const {
  auto entry = find(id);
  if (!entry) {
    co_return std::nullopt;
  }
  if (enabled && !entry->found.exe) {
    co_return rt::Json{{"error", NOT_HERE}, {"id", id}, {"ok", false}};
  }
  co_await rt::run_blocking([self = *this, entry, enabled, start_again] {
    auto r = entry->run.lock();
    // Asking for the state it already has neither restarts nor stops a process. Only start_again
    // on an enabled extension in phase Stopped launches once more.
    if (r->enabled != enabled) {
      r->enabled = enabled;
      if (enabled) {
        self.launch(entry, *r);
      } else {
        r->ended.reset();
        if (auto stopped = stop(*r)) {
          end_in_background(entry, std::move(*stopped), STOP_LIMIT);
        }
      }
    } else if (enabled && start_again && r->phase == Phase::Stopped) {
      self.launch(entry, *r);  // the way back for one that ended by itself
    }
  });
  // Written after the entry's lock is released. A failed save is logged and the switch still holds
  // for this session.
  co_await rt::run_blocking([id, enabled] {
    if (auto saved = settings::Settings::update([&](settings::Settings& s) { s.extensions[id].enabled = enabled; });
        !saved) {
      qlog::warn(TARGET, "拡張機能 {} の有効・無効を保存できませんでした: {}", id, saved.error().chain());
    }
  });
  co_return rt::Json{{"enabled", enabled}, {"id", id}, {"ok", true}};
}

rt::Task<void> Extensions::stop_and_wait(std::string id) const {
  auto entry = find(id);
  if (!entry) {
    co_return;
  }
  // Declared outside the block so that the guard is gone before the co_await; held across it, the
  // mutex would block everyone else who needs this entry.
  std::optional<Stopped> stopped;
  {
    auto r = entry->run.lock();
    stopped = stop(*r);
  }
  if (stopped) {
    co_await wait_ended(entry, std::move(*stopped), STOP_LIMIT);
  }
}

rt::Task<void> Extensions::restart_if_enabled(std::string id) const {
  auto entry = find(id);
  if (!entry) {
    co_return;
  }
  co_await rt::run_blocking([self = *this, entry] {
    auto r = entry->run.lock();
    // A run that is still Stopping does not hold this back, unlike start_again in `set_enabled`,
    // which wants Stopped.
    if (r->enabled && r->phase != Phase::Running) {
      self.launch(entry, *r);
    }
  });
}

// ---- Messages into extensions ---------------------------------------------------

void Drops::push(const StdinTx& tx, std::string line) {
  if (tx.try_send(std::move(line)) != rt::TrySend::Sent) {
    // Only the first drop of a streak is logged. After five drops, a line that goes through while
    // others are queued says nothing; once a send leaves at most one line in the queue, `end`
    // reports 5 and resets the count.
    if (count_++ == 0) {
      qlog::warn(TARGET, "拡張機能 {} が受け取らないため、メッセージを捨てています", id_);
    }
    return;
  }
  // Over once the extension has caught up, not at every line a slow reader
  // makes room for.
  if (tx.queued() <= 1) {
    end();
  }
}

void Drops::end() {
  if (count_ != 0) {
    qlog::warn(TARGET, "拡張機能 {} が受け取らなかったメッセージ {} 件を捨てました", id_, count_);
    count_ = 0;
  }
}

void push(Running& r, std::string line) {
  if (r.stdin) {
    r.drops.push(*r.stdin, std::move(line));
  }
}

void Extensions::forward_message(std::optional<std::string> mobile_id, const rt::Json& msg) const {
  const std::string* ext_id = rt::text_member(msg, "ext");
  if (ext_id == nullptr) {
    return;
  }
  auto entry = find(*ext_id);
  if (!entry) {
    return;
  }
  auto line = mobile_id ? protocol::Message::from_mobile(*mobile_id, msg) : protocol::Message::from_host(msg);
  // Serialised before the lock is taken. The guard below is a temporary that lives to the end of
  // its statement, so it covers the push.
  std::string text = rt::dump(line.write());
  push(*entry->run.lock(), std::move(text));
}

void Extensions::emit(const ExtEvent& event) const {
  const std::string text = rt::dump(event.write());
  for (const auto& e : *entries) {
    push(*e->run.lock(), text);
  }
}

void Extensions::tell(std::string_view id, const rt::Json& line) const {
  auto entry = find(id);
  if (!entry) {
    return;
  }
  auto r = entry->run.lock();
  if (r->stdin) {
    r->drops.push(*r->stdin, rt::dump(line));
  }
}

// ---- Forwarded HTTP calls -------------------------------------------------------

std::string forwarded_body(std::string text) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  // The body becomes part of a one-line message, so it must be valid JSON without line breaks;
  // text that is not JSON goes as null.
  if (!rt::is_json(text, rt::PEER_DEPTH)) {
    return "null";
  }
  // Trimmed and flattened in place: the body is not held twice.
  text.resize(text.find_last_not_of(" \t\r\n") + 1);
  // Behind a BOM the search starts at index 3: with BOM, one space and `{` it finds 4 and erases
  // four bytes. Without a BOM it starts at 0.
  text.erase(0, text.find_first_not_of(" \t\r\n", text.starts_with(bom) ? bom.size() : 0));
  // Line breaks in a JSON text can only be spaces between its tokens.
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

rt::Task<ForwardReply> Extensions::forward_api(std::string id, std::string method, std::string path,
                                               std::string body, bool loopback) const {
  auto entry = find(id);
  if (!entry) {
    co_return ForwardReply{404, std::nullopt};
  }
  std::uint64_t req_id = 0;
  rt::OneshotReceiver<rt::Json> answer;
  {
    auto r = entry->run.lock();
    if (!r->stdin) {
      co_return ForwardReply{503, std::nullopt};
    }
    // Counted up under the lock, so no two waiting calls share an id. The waiter is registered
    // before the line is sent, so that a quick answer finds it.
    req_id = ++r->last_req_id;
    auto [tx, rx] = rt::oneshot<rt::Json>();
    answer = std::move(rx);
    r->waiters.emplace(req_id, std::move(tx));
    std::string line = protocol::ExtApi{req_id, method, path, nullptr, loopback}.line_with_body(body);
    // Frees the body now; the coroutine frame would otherwise hold it through the wait of up to
    // ten seconds.
    std::string().swap(body);
    if (r->stdin->try_send(std::move(line)) != rt::TrySend::Sent) {
      r->waiters.erase(req_id);
      co_return ForwardReply{503, std::nullopt};
    }
  }
  auto got = co_await rt::with_timeout(FORWARD_LIMIT, answer.recv());
  // There are two levels of emptiness: no outer value means the limit passed (504), no inner one
  // means the sender went away without an answer (503).
  if (!got) {
    entry->run.lock()->waiters.erase(req_id);  // given up: a late answer finds nobody
    co_return ForwardReply{504, std::nullopt};
  }
  if (!*got) {
    co_return ForwardReply{503, std::nullopt};
  }
  auto reply = protocol::ExtApiResponse::read(**got);
  // No status is a call that went well; one that HTTP does not have (0, 1000,
  // -1, 200.5, "200") would reach the page as something it never said, and
  // an interim one (1xx) leaves the client waiting for the real reply.
  if (reply.status.is_null()) {
    co_return ForwardReply{200, std::move(reply.body)};
  }
  auto s = protocol::non_negative_integer(reply.status);
  // 204 passes, while 101 and 600 become a 502 with an error body.
  if (!s || *s < 200 || *s > 599) {
    // A number is shown as it is, anything else by its type name, so the text "200" is reported as
    // string.
    const std::string shown = reply.status.is_number() ? reply.status.dump() : std::string(reply.status.type_name());
    qlog::warn(TARGET, "拡張機能 {} が HTTP にない状態コード {} で答えました", id, shown);
    co_return ForwardReply{502, rt::Json{{"error", fmt::format(fmt::runtime(BAD_STATUS), shown)}, {"ok", false}}};
  }
  co_return ForwardReply{static_cast<unsigned>(*s), std::move(reply.body)};
}

// ---- Settings transfer ----------------------------------------------------------

std::vector<TransferTarget> Extensions::transfer_list() const {
  std::vector<TransferTarget> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    const auto& m = e->found.manifest;
    // `enabled` starts as false and is filled in below under the lock; the manifest is read
    // without it, since nothing here changes it after loading.
    TransferTarget t{m.id, m.name, m.version, false, e->found.folder, m.backup, std::nullopt};
    if (m.ui) {
      t.ui_dir = m.ui->dir;
    }
    t.enabled = e->run.lock()->enabled;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace ext
