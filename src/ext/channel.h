#pragma once
// The host's side of the JSON-lines channel: the stdin writer, the stdout
// reader with its line framing, and the API call task an "api" line starts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ext/child.h"
#include "ext/extensions.h"
#include "ext/protocol/protocol.h"
#include "rt/fd.h"
#include "rt/json.h"
#include "rt/notify.h"
#include "rt/runtime.h"

namespace ext {

// The longest line content an extension may write.
using protocol::MAX_LINE;
// Messages of one reader waiting for the hub before it stops reading (by
// count and by the length of their lines; one alone always fits), and API
// calls of one extension running at once.
inline constexpr std::size_t HUB_BACKLOG = 256;
inline constexpr std::size_t HUB_BACKLOG_BYTES = 32u << 20;
inline constexpr std::size_t API_CALLS = 64;
// What the value of a line from an extension may take beyond the line's own
// length (it nests at most rt::PEER_DEPTH): room for a large configuration of
// small values, while a line of nothing but `{},` is cut off long before it
// costs gigabytes.
inline constexpr std::size_t LINE_BUILD = 64u << 20;

// Cuts a byte stream into lines at "\n"; a line longer than the limit is
// reported as over-long (once, when it ends) and not kept.
class LineReader {
 public:
  struct Item {
    bool overlong = false;
    std::string text;  // without the "\n"
  };
  explicit LineReader(std::size_t max = MAX_LINE) : max_(max) {}
  // The next bytes of the stream; they must stay valid until `next` has
  // given every line they finish (and then nothing).
  void feed(std::string_view bytes);
  std::optional<Item> next();
  // At the end of the stream: the last line, which had no "\n".
  std::optional<Item> finish();

 private:
  void keep(std::string_view piece);
  std::size_t max_;
  std::string_view chunk_;
  std::size_t pos_ = 0;
  std::string line_;
  bool overlong_ = false;
};

// An allowance of things out at once: `take(n)` waits while n more would
// pass `limit` (n alone always fits); dropping the ticket gives its n back.
class Quota {
 public:
  explicit Quota(std::size_t limit);
  rt::Task<std::shared_ptr<const void>> take(std::size_t n = 1);
  std::size_t out() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::size_t out = 0;
    std::size_t limit;
    rt::Notify room;
    explicit State(std::size_t l) : limit(l) {}
  };
  std::shared_ptr<State> st_;
};

// The queue of an extension's standard input: STDIN_QUEUE_LINES lines and
// STDIN_QUEUE_BYTES of text at most (one line alone always fits).
std::pair<StdinTx, StdinRx> stdin_queue();

// Drains the queue into the child's standard input until the queue is closed
// and empty (then closes it) or a write fails.
void start_stdin_writer(const rt::Executor& ex, StdinRx queue, rt::Fd child_stdin);

struct ReaderParts {
  std::string id;
  rt::Fd child_stdout;
  std::weak_ptr<StdinTx> stdin;  // never keeps the queue open
  HubSender to_hub;
  Router router;  // empty: "api" lines are dropped
  // What stays inside the host, for the run this reader belongs to: an
  // "ext-api-response" line, and the end of the stream.
  std::function<void(const rt::Json&)> api_response;
  std::function<void()> closed;
};
// Reads lines until the stream ends, then calls `closed`. "api" lines run
// through the router, "ext-api-response" lines go to `api_response`, every
// other value to the hub.
void start_stdout_reader(const rt::Executor& ex, ReaderParts parts);

// One "api" line run through the route table; the answer goes back through
// `reply_to`. `held` is the call's place in its extension's quota.
rt::Task<void> call_api(rt::Json msg, Router router, StdinTx reply_to, std::shared_ptr<const void> held);

// The JSON value of a line from an extension (depth and size limited), or
// discarded.
rt::Json parse_line(std::string_view text);

}  // namespace ext
