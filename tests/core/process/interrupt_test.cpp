// Ctrl+C on `quillmar --headless` while phones are connected: the program
// stops at once, exits 0 and says nothing alarming on the way out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rt/fd.h"
#include "support/process.h"
#include "support/program.h"
#include "support/xserver.h"

using namespace std::chrono_literals;

namespace {

constexpr auto WAIT = 20s;

// A plain reader of /stream: the MJPEG body the desktop page shows.
class StreamReader {
 public:
  StreamReader(int port, const std::string& key) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("cannot connect to /stream");
    }
    std::string req = "GET /stream?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      throw std::runtime_error("cannot ask for /stream");
    }
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Reads until `text` has come (true) or the stream ended or the time ran out.
  bool wait_for(const std::string& text) {
    auto end = std::chrono::steady_clock::now() + WAIT;
    while (got_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return false;
      }
      char buf[65536];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        return false;
      }
      // Only the start matters: keep the headers and the first parts.
      if (got_.size() < 1'000'000) {
        got_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  // True once the server has closed the stream (within the time limit).
  bool ended_by_server() {
    auto end = std::chrono::steady_clock::now() + WAIT;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return false;
      }
      char buf[65536];
      if (::recv(fd_.get(), buf, sizeof buf, 0) <= 0) {
        return true;
      }
    }
  }

 private:
  rt::Fd fd_;
  std::string got_;
};

// Now as the log writes it: "2026-01-02T03:04:05.678901Z".
std::string log_time_now() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us));
  return buf;
}

// Lines of the log a user should not see on a clean stop, from `since` on
// (a line without a time, such as a sanitizer's report, always counts).
std::vector<std::string> alarming_lines(const std::string& log, const std::string& since) {
  static const char* words[] = {"warn", "WARN", "error", "ERROR", "Error", "AddressSanitizer", "runtime error",
                                "terminate", "Aborted", "ended:"};
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    auto nl = log.find('\n', at);
    auto line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    bool timed = line.size() >= since.size() && line[10] == 'T' && line[since.size() - 1] == 'Z';
    for (const char* w : words) {
      if (timed && line.compare(0, since.size(), since) < 0) {
        break;
      }
      if (line.find(w) != std::string::npos) {
        out.push_back(line);
        break;
      }
    }
    if (nl == std::string::npos) {
      break;
    }
    at = nl + 1;
  }
  return out;
}

enum class Moment { PhonesIdle, PhoneClosing, WithStreamReader };

}  // namespace

// Each round starts the program anew, connects two phones (and in one case a
// /stream reader), and interrupts it at a different moment of the phones' life.
TEST(Interrupt, WithPhonesConnectedExitsZeroPromptlyAndQuietly) {
  auto x = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb);
  const Moment moments[] = {Moment::PhonesIdle, Moment::PhoneClosing, Moment::WithStreamReader};
  const int rounds = 2;
  for (int round = 0; round < rounds; ++round) {
    for (Moment moment : moments) {
      SCOPED_TRACE("round " + std::to_string(round) + ", case " + std::to_string(static_cast<int>(moment)));
      testsupport::Program quillmar;
      auto& program = quillmar.proc();
      const int port = quillmar.port();
      const std::string key = quillmar.key();
      auto log = [&] { return quillmar.log(); };

      std::unique_ptr<testsupport::WsPage> a;
      std::unique_ptr<testsupport::WsPage> b;
      try {
        a = std::make_unique<testsupport::WsPage>(port, key);
        a->register_mobile();
        b = std::make_unique<testsupport::WsPage>(port, key);
        b->register_mobile();
      } catch (const std::exception& e) {
        FAIL() << "phone: " << e.what() << "\n" << log();
      }
      // The first phone asks for its picture, as the phone page does: capture
      // runs when the interrupt comes.
      ASSERT_TRUE(a->ask_for_picture(800, 600, WAIT)) << log();
      std::unique_ptr<StreamReader> stream;
      if (moment == Moment::WithStreamReader) {
        stream = std::make_unique<StreamReader>(port, key);
        // The end of a whole picture and the next part's start.
        ASSERT_TRUE(stream->wait_for(std::string("\xff\xd9\r\n--frame\r\n", 11))) << log();
      }
      if (moment == Moment::PhoneClosing) {
        b->start_close();
      }

      auto interrupted_at = log_time_now();
      program.signal(SIGINT);
      auto status = program.wait_exit(WAIT);
      ASSERT_TRUE(status.has_value()) << "did not exit in time\n" << log();
      EXPECT_EQ(*status, 0) << log();
      EXPECT_NE(program.out().find("Ctrl+C received, cleaning up..."), std::string::npos) << log();
      EXPECT_EQ(alarming_lines(log(), interrupted_at), std::vector<std::string>{}) << log();
      EXPECT_TRUE(a->ended_by_server());
      if (stream) {
        EXPECT_TRUE(stream->ended_by_server());
      }
    }
  }
}
