#pragma once
// The extension host as the hub, the routes, the transfer and the server
// start-up see it: the fixed entry list, the slots the server start fills
// once (runtime, extension-to-hub channel, route table for the extensions'
// API calls), the operations on the entries and snapshots of them. The run
// states are the host's own (ext/entry.h): nothing outside it locks them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ext/ext.h"
#include "ext/manifest.h"
#include "ext/protocol/protocol.h"
#include "rt/json.h"
#include "rt/once.h"
#include "rt/runtime.h"

namespace settings {
struct Settings;
}

namespace ext {

// An event announced to every running extension as one "ext-event" line.
using ExtEvent = protocol::Event;

// One extension as the routes show it: a copy taken under its lock.
struct ExtInfo {
  // Running; stopped (never started, switched off, stopping); or ended by
  // itself, with how its process ended when that is known.
  enum class State { Running, Stopped, Ended };

  manifest::Found found;
  bool enabled = false;
  bool connected = false;  // running, with its channel open
  State state = State::Stopped;
  std::optional<ExitStatus> exit;

  const std::string& id() const { return found.manifest.id; }
};

// One extension as the settings export and import work from it (a copy).
struct TransferTarget {
  std::string id;
  std::string name;
  std::string version;
  bool enabled = false;
  std::filesystem::path folder;
  manifest::Backup backup;
  std::optional<std::string> ui_dir;  // the page folder, relative to `folder`
};

// The reply to a forwarded HTTP call: a status with a JSON body, or a bare
// status (404 no such extension, 503 not running or stopped, 504 no answer);
// 502 with {"error": BAD_STATUS, "ok": false} for an answer whose status no
// HTTP reply can end with (outside 200-599).
inline constexpr std::string_view BAD_STATUS = "拡張機能が HTTP にない状態コード {} で答えました";
struct ForwardReply {
  unsigned status = 200;
  std::optional<rt::Json> body;
};

// An extension's API call as the application's route table takes it: the
// method and target as the extension wrote them and the body's bytes; the
// router adds what every such call carries (host, key, content type, a
// loopback peer) and runs it behind the guard.
struct ApiRequest {
  std::string method;
  std::string target;
  std::string body;
};
struct ApiResponse {
  unsigned status = 0;
  std::string body;
};
using Router = std::function<rt::Task<ApiResponse>(ApiRequest)>;

struct Extensions {
  // Fixed after the load step of the server start-up.
  std::shared_ptr<const EntryList> entries = std::make_shared<const EntryList>();
  // Filled once by the server start, in this order, before the first launch;
  // launching does nothing while the runtime or the channel is missing.
  std::shared_ptr<rt::OnceSlot<rt::Executor>> runtime = std::make_shared<rt::OnceSlot<rt::Executor>>();
  std::shared_ptr<rt::OnceSlot<HubSender>> hub_tx = std::make_shared<rt::OnceSlot<HubSender>>();
  std::shared_ptr<rt::OnceSlot<Router>> router = std::make_shared<rt::OnceSlot<Router>>();

  // The entries of the extensions found at start-up, enabled as settings.json
  // or their manifest says. Blocking (reads the disk).
  static Extensions load();
  // The same from a finished discovery and the settings read.
  static Extensions from_found(std::vector<manifest::Found> found, const settings::Settings& settings);

  // The first entry with this id (for the host itself: its run state is
  // private to it).
  std::shared_ptr<Entry> find(std::string_view id) const;

  // One snapshot per entry, in entry order; the one with this id.
  std::vector<ExtInfo> list() const;
  std::optional<ExtInfo> info(std::string_view id) const;

  // Server start: fills the three slots and ENTRIES, then starts every
  // enabled entry in list order. Blocking (spawns, reads settings.json).
  void start(rt::Executor ex, HubSender to_hub, Router routes) const;

  // Switches an extension on or off and stores the choice; nothing when no
  // extension has this id, {"error", "id", "ok": false} when it cannot run
  // here, else {"enabled", "id", "ok": true} once settings.json is written.
  // `start_again`: one that is on and not running (it ended by itself) is
  // started again; else switching on one that is on starts nothing.
  rt::Task<std::optional<rt::Json>> set_enabled(std::string id, bool enabled, bool start_again = false) const;

  // Stops the extension's process and returns once it has ended (10 s after
  // its input closed it is killed); its group is killed too. `enabled` stays.
  rt::Task<void> stop_and_wait(std::string id) const;
  // Starts the extension when it is on and not running (also one that had
  // ended on its own).
  rt::Task<void> restart_if_enabled(std::string id) const;

  // Starts the extension (stopping what ran before); failures are logged and
  // leave it Stopped. The caller holds the entry's lock (`r`). Blocking
  // (spawns, reads settings.json): callers on the runtime run it on the
  // blocking pool. Does nothing before start() filled the slots.
  void launch(const std::shared_ptr<Entry>& entry, Running& r) const;
  // The end of run `generation`'s output (its stdout reader's word): the run
  // is over, unless it was stopped already.
  static void closed(const std::shared_ptr<Entry>& entry, std::uint64_t generation);

  // Hands a page message naming an extension in "ext" to that extension
  // (from the desktop page when `mobile_id` is none); dropped otherwise.
  void forward_message(std::optional<std::string> mobile_id, const rt::Json& msg) const;
  // Queues one copy of the event on every running extension's stdin.
  void emit(const ExtEvent& event) const;
  // Queues one line of the host's on extension `id`'s stdin (nothing when it
  // does not run).
  void tell(std::string_view id, const rt::Json& line) const;

  // An HTTP call handed to extension `id` as "ext-api", waiting up to 10 s
  // for its "ext-api-response" (which its stdout reader hands back here).
  // `body` is one line of JSON text (forwarded_body), put into the
  // extension's line as it is.
  // `loopback`: the caller is the computer itself (the line then says so).
  rt::Task<ForwardReply> forward_api(std::string id, std::string method, std::string path, std::string body,
                                     bool loopback = false) const;

  // One snapshot per entry, in entry order.
  std::vector<TransferTarget> transfer_list() const;
};

// A forwarded call's body as the "body" of its "ext-api" line: the JSON text
// it is, on one line, or "null" for an empty body or one that is no JSON (or
// nests deeper than a line may). It only passes through, so it is checked and
// never built. Large bodies take a while: not on an io thread.
std::string forwarded_body(std::string text);

}  // namespace ext
