// The channel's framing, and its reader and writer over real pipes with the
// test playing the extension.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

#include "ext/channel.h"
#include "ext/entry.h"
#include "ext/extensions.h"
#include "ext/unit/log_capture.h"

using namespace std::chrono_literals;

namespace {

std::vector<ext::LineReader::Item> lines_of(const std::vector<std::string>& pieces, std::size_t max) {
  ext::LineReader r(max);
  std::vector<ext::LineReader::Item> out;
  for (const auto& p : pieces) {
    r.feed(p);
    while (auto item = r.next()) {
      out.push_back(std::move(*item));
    }
  }
  if (auto last = r.finish()) {
    out.push_back(std::move(*last));
  }
  return out;
}

using Items = std::vector<std::pair<bool, std::string>>;
Items flat(const std::vector<ext::LineReader::Item>& items) {
  Items out;
  for (const auto& i : items) {
    out.emplace_back(i.overlong, i.text);
  }
  return out;
}

// A pipe whose write end the test holds.
struct Pipe {
  rt::Fd read;
  rt::Fd write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = rt::Fd(fds[0]);
    write = rt::Fd(fds[1]);
  }
  void put(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(write.get(), bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
};

class Channel : public ::testing::Test {
 protected:
  rt::Runtime runtime_{2};

  template <class T>
  std::optional<T> next(rt::Receiver<T>& rx, std::chrono::milliseconds limit = 10s) {
    auto r = runtime_.block_on(rt::with_timeout(limit, rx.recv()));
    return r ? std::move(*r) : std::nullopt;
  }
};

}  // namespace

TEST(LineReader, LinesAreTheSameWhereverTheStreamIsCut) {
  const std::string stream = "{\"a\":1}\n\nlong-line-here\r\n{\"b\":2}\nlast";
  const Items want{{false, "{\"a\":1}"}, {false, ""}, {true, ""}, {false, "{\"b\":2}"}, {false, "last"}};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= stream.size(); cut2 += 3) {
      SCOPED_TRACE(std::to_string(cut) + "," + std::to_string(cut2));
      EXPECT_EQ(flat(lines_of({stream.substr(0, cut), stream.substr(cut, cut2 - cut), stream.substr(cut2)}, 10)), want);
    }
  }
}

TEST(LineReader, TheLimitIsTheLengthWithoutTheNewline) {
  EXPECT_EQ(flat(lines_of({"12345\n123456\n1234567", "8\nok\n"}, 6)),
            (Items{{false, "12345"}, {false, "123456"}, {true, ""}, {false, "ok"}}));
  EXPECT_EQ(flat(lines_of({"1234567"}, 6)), (Items{{true, ""}})) << "an over-long last line is still reported";
  EXPECT_EQ(flat(lines_of({""}, 6)), Items{});
}

TEST(ParseLine, DepthIsLimited) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_FALSE(ext::parse_line(nested(128)).is_discarded());
  EXPECT_TRUE(ext::parse_line(nested(129)).is_discarded());
  EXPECT_TRUE(ext::parse_line("{} {}").is_discarded());
  EXPECT_EQ(ext::parse_line("{\"a\":1}\r"), (rt::Json{{"a", 1}})) << "a trailing carriage return is white space";
}

TEST_F(Channel, TheReaderHandsEveryValueToTheHubAndReportsItsEnd) {
  Pipe pipe;
  auto [tx, rx] = rt::unbounded<ext::HubMessage>();
  struct Host {
    std::mutex mu;
    std::vector<rt::Json> api_responses;
    bool closed = false;
  };
  auto host = std::make_shared<Host>();
  ext::ReaderParts parts{"pad", std::move(pipe.read), {}, tx, {}, {}, {}};
  parts.api_response = [host](const rt::Json& m) {
    std::lock_guard lk(host->mu);
    EXPECT_FALSE(host->closed) << "an answer after the end";
    host->api_responses.push_back(m);
  };
  parts.closed = [host, tx = tx] {
    std::lock_guard lk(host->mu);
    host->closed = true;
    tx.send_now(ext::HubMessage{"end", nullptr, nullptr});  // the test's marker: nothing follows
  };
  ext::start_stdout_reader(runtime_.executor(), std::move(parts));
  tx.reset();
  pipe.put("{\"type\":\"a\"}\nnot json\n\n[1]\n{\"type\":\"api\",\"path\":\"/api/state\"}\n"
           "{\"type\":\"ext-api-response\",\"reqId\":3}\n{\"type\":\"b\"}\r\n{\"type\":\"c\"}");
  pipe.write.reset();
  std::vector<rt::Json> got;
  while (auto m = next(rx)) {
    if (m->id == "end") {
      break;
    }
    EXPECT_EQ(m->id, "pad");
    got.push_back(m->msg);
  }
  // No router: the "api" line is dropped; an API response stays in the host;
  // the rest goes to the hub in order, then the end is reported.
  EXPECT_EQ(got, (std::vector<rt::Json>{{{"type", "a"}}, rt::Json::array({1}), {{"type", "b"}}, {{"type", "c"}}}));
  std::lock_guard lk(host->mu);
  EXPECT_TRUE(host->closed);
  EXPECT_EQ(host->api_responses, (std::vector<rt::Json>{{{"reqId", 3}, {"type", "ext-api-response"}}}));
}

// The reader stops while 256 of its messages, or 32 MiB of their lines, wait
// for the hub: the extension's writes then block.
TEST_F(Channel, TheReaderStopsWhileItsBacklogWaitsForTheHub) {
  struct Case {
    std::size_t pad;
    std::size_t held;
  } cases[] = {
      {80, ext::HUB_BACKLOG},
      {1u << 20, ext::HUB_BACKLOG_BYTES / ((1u << 20) + 21)},  // each line 1 MiB and its 21 bytes of JSON
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pad);
    Pipe pipe;
    auto [tx, rx] = rt::unbounded<ext::HubMessage>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    ext::start_stdout_reader(runtime_.executor(),
                             ext::ReaderParts{"pad", std::move(pipe.read), {}, tx, {}, {}, [ended] { *ended = true; }});
    ::fcntl(pipe.write.get(), F_SETFL, O_NONBLOCK);
    const std::string line = "{\"type\":\"x\",\"pad\":\"" + std::string(c.pad, 'p') + "\"}\n";
    std::size_t written = 0;
    std::size_t at = 0;  // into the line being written
    // Fill, holding what reaches the hub, until the backlog is full and the
    // pipe has refused for 200 ms (a slow reader only makes this longer; one
    // that passes its backlog shows at any speed).
    std::vector<ext::HubMessage> held;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto m = rx.try_recv()) {
        held.push_back(std::move(*m));
      }
      ssize_t n = ::write(pipe.write.get(), line.data() + at, line.size() - at);
      if (n < 0) {
        ASSERT_EQ(errno, EAGAIN);
        pollfd p{pipe.write.get(), POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0 && held.size() >= c.held) {
          break;
        }
        continue;
      }
      at += static_cast<std::size_t>(n);
      if (at == line.size()) {
        at = 0;
        ++written;
      }
    }
    while (auto m = rx.try_recv()) {
      held.push_back(std::move(*m));
    }
    EXPECT_EQ(held.size(), c.held);
    EXPECT_GT(written, held.size());
    // One handled: one more comes. All handled: everything comes, in order.
    held.erase(held.begin());
    auto one = next(rx);
    ASSERT_TRUE(one);
    EXPECT_FALSE(rx.try_recv());
    held.clear();
    one.reset();
    std::size_t total = c.held + 1;
    if (at != 0) {  // the line begun, whole
      ::fcntl(pipe.write.get(), F_SETFL, 0);
      pipe.put(line.substr(at));
      ++written;
    }
    pipe.write.reset();
    tx.reset();  // the reader's copy is the last: the queue ends with the reader
    while (auto m = next(rx)) {
      ++total;
    }
    EXPECT_EQ(total, written);
    EXPECT_TRUE(ended->load());
  }
}

// At most 64 API calls of one extension run at once; the others wait in the
// pipe until one has answered.
TEST_F(Channel, AtMost64ApiCallsRunAtOnce) {
  Pipe pipe;
  auto [hub_tx, hub_rx] = rt::unbounded<ext::HubMessage>();
  auto [stdin_tx, stdin_rx] = rt::bounded<std::string>(ext::STDIN_QUEUE_LINES);
  auto stdin = std::make_shared<ext::StdinTx>(std::move(stdin_tx));
  struct Calls {
    std::mutex mu;
    std::vector<rt::OneshotSender<int>> open;
    std::size_t started = 0;
  };
  auto calls = std::make_shared<Calls>();
  ext::Router router = [calls](ext::ApiRequest req) -> rt::Task<ext::ApiResponse> {
    auto [tx, rx] = rt::oneshot<int>();
    {
      std::lock_guard lk(calls->mu);
      calls->open.push_back(std::move(tx));
      ++calls->started;
    }
    auto status = co_await rx.recv();
    co_return ext::ApiResponse{static_cast<unsigned>(status.value_or(500)), "\"" + req.target + "\""};
  };
  ext::start_stdout_reader(runtime_.executor(), ext::ReaderParts{"pad", std::move(pipe.read), stdin, hub_tx, router, {}, {}});
  constexpr int total = 100;
  std::string lines;
  for (int i = 0; i < total; ++i) {
    lines += "{\"type\":\"api\",\"reqId\":" + std::to_string(i) + ",\"path\":\"/api/n/" + std::to_string(i) + "\"}\n";
  }
  pipe.put(lines);
  auto started = [&] {
    std::lock_guard lk(calls->mu);
    return calls->started;
  };
  for (int i = 0; i < 500 && started() < ext::API_CALLS; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started(), ext::API_CALLS);

  // Answer whatever is open until every call has been made and answered. A
  // call starts only once an answer has freed its place, which a loaded
  // machine may do after this loop last looked: a line is waited for briefly,
  // then the calls that started meanwhile are answered.
  std::vector<rt::Json> answers;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (answers.size() < total && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(calls->mu);
      for (auto& c : calls->open) {
        c.send(200);
      }
      calls->open.clear();
    }
    if (auto line = next(stdin_rx, 50ms)) {
      answers.push_back(rt::Json::parse(*line));
    }
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(started(), static_cast<std::size_t>(total));
  std::set<int> ids;
  for (const auto& a : answers) {
    EXPECT_EQ(a["type"], "api-response");
    EXPECT_EQ(a["status"], 200);
    EXPECT_EQ(a["body"], "/api/n/" + std::to_string(a["reqId"].get<int>()));
    ids.insert(a["reqId"].get<int>());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(total));
}

TEST_F(Channel, TheWriterSendsLinesInOrderAndClosesWhenTheQueueDoes) {
  Pipe pipe;
  auto [tx, rx] = ext::stdin_queue();
  ext::start_stdin_writer(runtime_.executor(), std::move(rx), std::move(pipe.write));
  ext::Drops drops("pad");
  drops.push(tx, rt::dump(rt::Json{{"type", "ext-event"}, {"b", 1}, {"a", "ü"}}));
  drops.push(tx, "second");
  tx.reset();
  std::string all;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
    if (n <= 0) {
      break;  // the end of the queue closed the pipe
    }
    all.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(all, "{\"a\":\"ü\",\"b\":1,\"type\":\"ext-event\"}\nsecond\n");
}

// Drops are said when they begin and, with their count, when the extension
// has caught up or its run ends; never once a message.
TEST_F(Channel, DropsAreLoggedOncePerChangeWithTheirCount) {
  const std::string begins = "拡張機能 pad が受け取らないため、メッセージを捨てています";
  auto ended = [](int n) { return "拡張機能 pad が受け取らなかったメッセージ " + std::to_string(n) + " 件を捨てました"; };
  auto count = [&](const std::string& text) { return ext_test::logs().count(text); };
  const auto before = count(begins);
  auto [tx, rx] = rt::bounded<std::string>(2);
  ext::Drops drops("pad");
  for (const char* line : {"1", "2", "3", "4", "5"}) {
    drops.push(tx, line);
  }
  EXPECT_EQ(count(begins), before + 1);
  EXPECT_EQ(rx.try_recv(), "1");
  // A slow reader makes room for one line at a time: still behind.
  drops.push(tx, "6");
  drops.push(tx, "7");
  EXPECT_EQ(count(begins), before + 1);
  EXPECT_EQ(count(ended(4)), 0u);
  EXPECT_EQ(rx.try_recv(), "2");
  EXPECT_EQ(rx.try_recv(), "6");
  drops.push(tx, "8");  // caught up
  EXPECT_EQ(count(ended(4)), 1u);
  EXPECT_EQ(rx.try_recv(), "8");

  drops.push(tx, "9");
  drops.push(tx, "10");
  rx.close();
  drops.push(tx, "11");
  drops.push(tx, "12");
  EXPECT_EQ(count(begins), before + 2);
  drops.end();
  drops.end();
  EXPECT_EQ(count(ended(2)), 1u) << "a closed queue drops too, and the run's end says so once";
}

TEST(ExtEvent, FieldsStandBesideTheType) {
  EXPECT_EQ(ext::ExtEvent::stream_started(-5, 1080, true).write(),
            (rt::Json{{"event", "stream-started"}, {"height", 1080}, {"rotated", true}, {"type", "ext-event"}, {"width", -5}}));
  EXPECT_NE(rt::dump(ext::ExtEvent::stream_started(-5, 1, false).write()).find("\"width\":-5}"), std::string::npos);
  EXPECT_EQ(ext::ExtEvent::mobile_left("0a0b0c0d").write(),
            (rt::Json{{"event", "mobile-left"}, {"id", "0a0b0c0d"}, {"type", "ext-event"}}));
  EXPECT_EQ(ext::ExtEvent::stream_stopped().write(), (rt::Json{{"event", "stream-stopped"}, {"type", "ext-event"}}));
}
