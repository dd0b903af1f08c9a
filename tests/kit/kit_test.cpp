// The extensions' kit: lines read from a real pipe, and the channel's writes
// and pending calls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "extensions/kit/channel.h"
#include "extensions/kit/lines.h"
#include "rt/files.h"

namespace {

// Owns both ends of a pipe. The write end can be closed early to give the reader its end of input,
// and the destructor closes whatever is left. The constructor uses EXPECT because ASSERT returns
// from the function, which a constructor does not allow.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_write();
    ::close(fds[0]);
  }
  // A failed ASSERT leaves only this method; the calling test runs on.
  void put(std::string_view s) { ASSERT_TRUE(rt::write_all(fds[1], s)); }
  void close_write() {
    if (fds[1] >= 0) {
      ::close(fds[1]);
      // Marks the end as closed, so that the destructor does not close the same number again after
      // something else may have got it.
      fds[1] = -1;
    }
  }
};

// Returns only once next() gives nothing, so the write end must get closed by someone or this
// waits forever.
std::vector<std::string> all_lines(kit::LineReader& r) {
  std::vector<std::string> out;
  while (auto l = r.next()) {
    out.push_back(*l);
  }
  return out;
}

}  // namespace

TEST(LineReader, LinesWithoutTheirEndsAndALastOneWithoutNewline) {
  Pipe p;
  // Written from another thread in pieces that cut lines anywhere.
  std::thread writer([&] {
    for (std::string_view piece : {std::string_view("{\"a\":1}\n{\"b\""), std::string_view(":2}\r\n\n"),
                                   std::string_view("x\r\r\n"), std::string_view("last")}) {
      p.put(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    p.close_write();
  });
  kit::LineReader r(p.fds[0]);
  // One "\r" goes with the newline, so "x\r\r\n" keeps its first one. An empty line is still a
  // line, and the end of input completes "last".
  EXPECT_EQ(all_lines(r), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "", "x\r", "last"}));
  writer.join();
}

TEST(LineReader, ALongLineComesWhole) {
  Pipe p;
  const std::string big(3 * 1024 * 1024, 'z');
  // 3 MiB is far more than a pipe holds, so the write blocks until the reader drains it and needs
  // its own thread.
  std::thread writer([&] {
    p.put(big + "\nshort\n");
    p.close_write();
  });
  kit::LineReader r(p.fds[0]);
  auto lines = all_lines(r);
  // Joined before the ASSERT, whose early return would otherwise destroy a running thread and
  // terminate the program.
  writer.join();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], big);
  EXPECT_EQ(lines[1], "short");
}

TEST(LineReader, TheStopDescriptorEndsTheLinesBetweenTwo) {
  Pipe input;
  Pipe stop;
  kit::LineReader r(input.fds[0], stop.fds[0]);
  // The write end stays open throughout, so the nullopt below can come only from the stop
  // descriptor, not from end of input.
  input.put("one\ntwo\npart");
  EXPECT_EQ(r.next(), "one");
  stop.put("x");
  EXPECT_EQ(r.next(), "two") << "what was read is still handed out";
  EXPECT_EQ(r.next(), std::nullopt) << "the partial line is not";
}

TEST(Channel, CallsAreNumberedAndAnAnswerIsTakenOnce) {
  std::vector<rt::Json> lines;
  kit::Channel ch([&](const std::string& l) {
    lines.push_back(rt::Json::parse(l));
    return true;
  });
  // The returned number is the line's reqId. The last argument decides whether the call is
  // remembered for take_pending.
  EXPECT_EQ(ch.host_api("GET", "/api/state", nullptr, true), 1u);
  EXPECT_EQ(ch.host_api("POST", "/api/cursor", rt::Json{{"show", true}}, false), 2u);
  EXPECT_EQ(lines[0], (rt::Json{{"type", "api"}, {"reqId", 1}, {"method", "GET"}, {"path", "/api/state"}, {"body", nullptr}}));
  EXPECT_EQ(lines[1]["body"], (rt::Json{{"show", true}}));
  EXPECT_FALSE(ch.take_pending(2)) << "not remembered";
  // An id must match in type as well: the string "1" neither matches nor uses up call 1, which is
  // still there two lines on.
  EXPECT_FALSE(ch.take_pending("1"));
  EXPECT_FALSE(ch.take_pending(-1));
  EXPECT_TRUE(ch.take_pending(1));
  EXPECT_FALSE(ch.take_pending(1));

  ch.ext_send("host", rt::Json{{"kind", "x"}});
  EXPECT_TRUE(ch.write_api_response("r", 404, rt::Json{{"error", "not found"}}));
  EXPECT_EQ(lines[2], (rt::Json{{"type", "ext-send"}, {"to", "host"}, {"payload", {{"kind", "x"}}}}));
  EXPECT_EQ(lines[3], (rt::Json{{"type", "ext-api-response"}, {"reqId", "r"}, {"status", 404}, {"body", {{"error", "not found"}}}}));
}

TEST(Channel, LinesFromManyThreadsStayWhole) {
  Pipe p;
  // The callback does no locking of its own, so keeping lines whole rests on the channel.
  kit::Channel ch([&](const std::string& l) { return rt::write_all(p.fds[1], l + "\n").ok(); });
  constexpr int threads = 8;
  constexpr int each = 200;
  std::thread reader_thread;
  std::vector<std::string> got;
  reader_thread = std::thread([&] {
    kit::LineReader r(p.fds[0]);
    got = all_lines(r);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // The padding takes each line past the 4096 bytes that Linux writes to a pipe in one
        // piece, so unserialised writers could mix.
        ch.ext_send("mobiles", rt::Json{{"t", t}, {"i", i}, {"pad", std::string(5000, 'p')}});
      }
    });
  }
  for (auto& w : writers) {
    w.join();
  }
  // Only after all writers are done, as they use this descriptor; the reader ends on it, and its
  // join makes `got` ready to read.
  p.close_write();
  reader_thread.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(threads * each));
  // The next `i` expected from each thread. Threads may interleave freely, but thread 3 must show
  // 0, 1, 2 and so on.
  std::vector<int> next(threads, 0);
  for (const auto& l : got) {
    auto v = rt::Json::parse(l);  // throws on a line two writes made
    const int t = v["payload"]["t"];
    EXPECT_EQ(v["payload"]["i"], next[t]++) << "one thread's lines keep their order";
  }
}
