/*
 * Carries newline-delimited JSON between the host and one extension process. Outgoing lines wait
 * in a bounded queue until a writer coroutine puts them into the child's stdin pipe. Incoming
 * bytes are cut into lines and parsed, and a parsed value goes either to a member named in a small
 * route table or to the hub. Quotas make the reading coroutine wait while the hub or the API calls
 * lag; it reads nothing meanwhile, so the pipe fills up and the child is slowed in turn.
 */
#include "ext/channel.h"

#include <array>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "rt/json_strict.h"
#include "rt/logging.h"

namespace ext {

namespace {
constexpr std::string_view TARGET = "quillmar::ext";
constexpr std::size_t READ_BUFFER = 8192;
}  // namespace

// ---- Framing ----------------------------------------------------------------

void LineReader::feed(std::string_view bytes) {
  // Replaces the previous chunk, so whatever `next` had not yet taken from it is lost. The start
  // of an unfinished line survives in line_.
  chunk_ = bytes;
  pos_ = 0;
}

void LineReader::keep(std::string_view piece) {
  if (overlong_) {
    return;
  }
  // Exactly max_ bytes still fit: with a limit of 10 and 8 held, a piece of 2 is kept, while a
  // piece of 3 marks the line over-long and the rest is ignored up to its newline.
  if (line_.size() + piece.size() > max_) {
    overlong_ = true;
    std::string().swap(line_);  // let the memory go, not only the length
    return;
  }
  line_.append(piece);
}

// Feeding "ab\ncd" gives "ab", then nothing with "cd" kept; feeding "e\n" after that gives "cde".
std::optional<LineReader::Item> LineReader::next() {
  if (pos_ >= chunk_.size()) {
    return std::nullopt;
  }
  std::string_view rest = chunk_.substr(pos_);
  auto nl = rest.find('\n');
  if (nl == std::string_view::npos) {
    keep(rest);
    pos_ = chunk_.size();
    return std::nullopt;
  }
  keep(rest.substr(0, nl));
  pos_ += nl + 1;
  Item item{overlong_, std::move(line_)};
  // A moved-from string has unspecified content, so it is cleared before the next line uses it.
  line_.clear();
  overlong_ = false;
  return item;
}

std::optional<LineReader::Item> LineReader::finish() {
  // A stream that ended in "\n" has no last line to give. The flag is tested too, because an
  // over-long line leaves line_ empty.
  if (line_.empty() && !overlong_) {
    return std::nullopt;
  }
  Item item{overlong_, std::move(line_)};
  line_.clear();
  overlong_ = false;
  return item;
}

rt::Json parse_line(std::string_view text) {
  auto parsed = rt::parse_strict_detailed(text, {.max_depth = rt::PEER_DEPTH, .max_bytes = text.size() + LINE_BUILD});
  if (auto* v = std::get_if<rt::StrictJson>(&parsed)) {
    return std::move(v->value);
  }
  return rt::Json(rt::Json::value_t::discarded);
}

// ---- Quota ------------------------------------------------------------------

Quota::Quota(std::size_t limit) : st_(std::make_shared<State>(limit)) {}

std::size_t Quota::out() const {
  std::lock_guard lk(st_->mu);
  return st_->out;
}

rt::Task<std::shared_ptr<const void>> Quota::take(std::size_t n) {
  for (;;) {
    {
      std::lock_guard lk(st_->mu);
      // out < limit is tested first so that the subtraction cannot wrap. With limit 10 and 7 out,
      // 3 more fit and 4 wait; with none out even 50 pass, and later takers wait until they come
      // back.
      if (st_->out == 0 || (st_->out < st_->limit && n <= st_->limit - st_->out)) {
        st_->out += n;
        break;
      }
    }
    if (!co_await st_->room.wait()) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  // An empty pointer whose deleter gives the place back.
  co_return std::shared_ptr<const void>(nullptr, [st = st_, n](const void*) {
    {
      // The deleter owns a reference to the state, so a ticket may outlive its Quota. A shared_ptr
      // built with a deleter runs it for a null pointer as well.
      std::lock_guard lk(st->mu);
      st->out -= n;
    }
    st->room.notify();
  });
}

// ---- Stdin writer ---------------------------------------------------------

std::pair<StdinTx, StdinRx> stdin_queue() {
  return rt::bounded<std::string>(STDIN_QUEUE_LINES, STDIN_QUEUE_BYTES,
                                  +[](const std::string& line) { return line.size(); });
}

namespace {

rt::Task<void> stdin_writer(StdinRx queue, rt::Fd child_stdin) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, child_stdin.release());
  static constexpr char newline = '\n';
  for (;;) {
    auto line = co_await queue.recv();
    if (!line) {
      co_return;  // closed and drained: the pipe closes with `pipe`
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(*line), asio::buffer(&newline, 1)};
    auto [ec, n] = co_await asio::async_write(pipe, bufs, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;  // the child closed its input or ended; the queue closes with us
    }
  }
}

// What the reader does with its lines.
class StdoutReader {
 public:
  explicit StdoutReader(ReaderParts parts) : p_(std::move(parts)) {}

  rt::Task<void> run() {
    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, p_.child_stdout.release());
    LineReader lines;
    std::array<char, READ_BUFFER> buf;
    bool hub_open = true;
    for (;;) {
      auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0) {
        break;  // end of stream, or a read error, which counts as its end
      }
      lines.feed(std::string_view(buf.data(), n));
      while (auto item = lines.next()) {
        // Awaited before the next line is cut, so values are handed on in stream order and `buf`
        // is not overwritten while `lines` still views it.
        if (!co_await handle(std::move(*item))) {
          hub_open = false;
          break;
        }
      }
      if (!hub_open) {
        break;
      }
    }
    if (hub_open) {
      if (auto last = lines.finish()) {
        co_await handle(std::move(*last));
      }
    }
    if (p_.closed) {
      p_.closed();
    }
  }

 private:
  // False once the hub's channel is closed.
  rt::Task<bool> handle(LineReader::Item item) {
    if (item.overlong) {
      qlog::warn(TARGET, "拡張機能 {} から {} KiB を超える行が届いたので捨てました", p_.id, MAX_LINE / 1024);
      co_return true;
    }
    const std::size_t bytes = item.text.size();
    rt::Json v = co_await rt::run_sized(bytes, [text = std::move(item.text)] { return parse_line(text); });
    if (v.is_discarded()) {
      co_return true;
    }
    if (const Step* step = protocol::find_handler(ROUTES, v)) {
      co_return co_await (this->**step)(std::move(v));
    }
    // Waiting here is what stops the reading. Both places are held before the send, and they are
    // joined into one pointer so that dropping the message gives both back.
    auto counted = co_await backlog_.take();
    auto weighed = co_await backlog_bytes_.take(bytes);
    auto held = std::make_shared<const std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>>>(
        std::move(counted), std::move(weighed));
    co_return p_.to_hub.send_now(HubMessage{p_.id, std::move(v), std::move(held), bytes});
  }

  // An "api" line: a call into the application's routes, at most API_CALLS
  // at once; dropped without a router or once the run is over.
  rt::Task<bool> api(rt::Json v) {
    auto stdin = p_.stdin.lock();
    if (p_.router && stdin && !stdin->is_closed()) {
      auto held = co_await api_calls_.take();
      // Spawned, not awaited, so reading goes on while the call runs. With 64 calls out the 65th
      // waits for its ticket above, and the reader with it.
      rt::spawn(co_await asio::this_coro::executor, call_api(std::move(v), p_.router, *stdin, std::move(held)),
                "extension api call");
    }
    co_return true;
  }

  // The answer to a forwarded call stays in the host.
  rt::Task<bool> api_response(rt::Json v) {
    if (p_.api_response) {
      p_.api_response(v);
    }
    co_return true;
  }

  // The lines the host keeps; every other one goes to the hub.
  using Step = rt::Task<bool> (StdoutReader::*)(rt::Json);
  static constexpr std::array<protocol::Route<Step>, 2> ROUTES{{
      {protocol::Api::TYPE, &StdoutReader::api},
      {protocol::ExtApiResponse::TYPE, &StdoutReader::api_response},
  }};

  ReaderParts p_;
  Quota backlog_{HUB_BACKLOG};
  Quota backlog_bytes_{HUB_BACKLOG_BYTES};
  Quota api_calls_{API_CALLS};
};

}  // namespace

void start_stdin_writer(const rt::Executor& ex, StdinRx queue, rt::Fd child_stdin) {
  rt::spawn(ex, stdin_writer(std::move(queue), std::move(child_stdin)), "extension stdin");
}

void start_stdout_reader(const rt::Executor& ex, ReaderParts parts) {
  // The reader is passed as a coroutine parameter, which lives in the frame until `run` is done; a
  // lambda capture would die with the temporary lambda.
  auto reader = std::make_shared<StdoutReader>(std::move(parts));
  rt::spawn(
      ex, [](std::shared_ptr<StdoutReader> r) -> rt::Task<void> { co_await r->run(); }(std::move(reader)),
      "extension stdout");
}

}  // namespace ext
