// A crowd of connections that never send a byte, against the real program at
// the usual soft limit of 1,024 open files: the computer itself is answered
// at once all the while.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "rt/fd.h"
#include "support/program.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

constexpr int CROWD = 1200;

// The crowd's own ports lie below the range the system hands out, so that a
// program another test starts meanwhile is never given one of them.
constexpr int CROWD_PORTS_FROM = 12000;
constexpr int CROWD_PORTS_TO = 32000;

// A connection from `from` that sends nothing (the connect itself is not
// waited for: the kernel completes it whether or not the program accepts).
rt::Fd idle_connection(const std::string& from, int port, int& next_local_port) {
  rt::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    return fd;
  }
  // Closed with a reset: nothing left in TIME_WAIT on the crowd's ports.
  linger reset{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  for (;;) {
    if (next_local_port >= CROWD_PORTS_TO) {
      return rt::Fd();
    }
    local.sin_port = htons(static_cast<std::uint16_t>(next_local_port++));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
      break;
    }
    if (errno != EADDRINUSE) {
      return rt::Fd();
    }
  }
  // From another loopback address to the usual one; from the network's to itself.
  const std::string address = from.starts_with("127.") ? "127.0.0.1" : from;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    return rt::Fd();
  }
  return fd;
}

// "Max open files" of /proc/PID/limits: soft and hard.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream words(line.substr(14));
      std::string soft, hard;
      words >> soft >> hard;
      return {soft, hard};
    }
  }
  return {};
}

// This process needs room for the crowd's ends.
void make_room_for_the_crowd() {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_GE(lim.rlim_max, static_cast<rlim_t>(CROWD + 256)) << "the test itself needs more open files";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
}

TEST(Crowd, IdleConnectionsWithoutTheKeyNeverHoldTheServerOff) {
  make_room_for_the_crowd();
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  auto lan = testsupport::lan_address();
  struct Case {
    std::string name;
    std::string from;         // the crowd's address
    bool hard_limit_1024;     // else only the soft limit is 1,024 when it starts
  };
  std::vector<Case> cases = {
      // Loopback is not capped per address: descriptors run out, and the
      // oldest connections that showed no key make room.
      {"from another loopback address, at a hard limit of 1,024", "127.0.0.2", true},
  };
  if (lan) {
    cases.push_back({"from the network, the soft limit raised at start", *lan, false});
    cases.push_back({"from the network, at a hard limit of 1,024", *lan, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program starts with the soft limit of a desktop session.
    rlimit start = ours;
    start.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
    testsupport::Program q;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
    auto limits = open_file_limits(q.pid());
    EXPECT_EQ(limits.first, limits.second) << "the soft limit is raised to the hard one";
    if (c.hard_limit_1024) {
      rlimit tight{1024, 1024};
      ASSERT_EQ(::prlimit(q.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    }

    std::vector<rt::Fd> crowd;
    int next_local_port = CROWD_PORTS_FROM;
    for (int i = 0; i < CROWD; ++i) {
      crowd.push_back(idle_connection(c.from, q.port(), next_local_port));
      ASSERT_TRUE(crowd.back()) << "connection " << i;
    }
    for (int round = 0; round < 3; ++round) {
      auto r = testsupport::http(testsupport::HttpPeer{.port = q.port(), .limit = 1s},
                                 testsupport::HttpRequest{.target = "/api/state", .key = q.key()});
      EXPECT_EQ(r.status, 200) << "round " << round << "\n" << q.log();
    }
  }
}

// A connection that has shown the key and stays open: its request's reply is
// read within `limit`; `answered` says whether it came.
rt::Fd keyed_connection(int port, const std::string& key, std::chrono::milliseconds limit, bool& answered) {
  rt::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  answered = false;
  if (!fd) {
    return fd;
  }
  timeval wait{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return rt::Fd();
  }
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Quillmar-Key: " + key + "\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return rt::Fd();
  }
  char reply[4096];
  answered = ::recv(fd.get(), reply, sizeof reply, 0) > 0;
  return fd;
}

// The lowest descriptor number `pid` has free: with its limit there, it can open nothing more.
rlim_t lowest_free_descriptor(pid_t pid) {
  std::set<rlim_t> used;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    used.insert(std::stoul(e.path().filename().string()));
  }
  rlim_t n = 0;
  while (used.count(n) != 0) {
    ++n;
  }
  return n;
}

// Under the undefined-behaviour sanitizer, the program runs without its
// dynamic-type check, which cannot work while no descriptor is free
// (tests/sanitize/ubsan_out_of_descriptors.supp says why).
testsupport::Env out_of_descriptors_options() {
  const char* ub = std::getenv("UBSAN_OPTIONS");
  if (ub == nullptr) {
    return {};
  }
  return {{"UBSAN_OPTIONS", std::string(ub) + ":suppressions=" QM_SOURCE_DIR "/tests/sanitize/ubsan_out_of_descriptors.supp"}};
}

// Descriptors that run out while every connection has shown the key (none
// to close for room) are said once when it begins and once when a
// connection is taken again, not at every try of the accept in between; a
// second time is said again.
TEST(Crowd, RunningOutOfDescriptorsIsLoggedOncePerEpisode) {
  testsupport::Program q({.env = out_of_descriptors_options()});
  const std::string refused = "accept: Too many open files";
  const std::string back = "accept: 接続をまた受けられます（受けられなかったのは ";
  rlimit roomy{};
  ASSERT_EQ(::prlimit(q.pid(), RLIMIT_NOFILE, nullptr, &roomy), 0);
  for (std::size_t episode = 1; episode <= 2; ++episode) {
    SCOPED_TRACE("episode " + std::to_string(episode));
    ASSERT_EQ(::prlimit(q.pid(), RLIMIT_NOFILE, &roomy, nullptr), 0);
    std::vector<rt::Fd> held;
    for (int i = 0; i < 8; ++i) {
      bool answered = false;
      held.push_back(keyed_connection(q.port(), q.key(), 10s, answered));
      ASSERT_TRUE(answered) << "connection " << i;
    }
    // Not one descriptor more: the next connection waits in the backlog.
    // (Checked again after: a descriptor the program opened meanwhile would leave a gap.)
    for (rlim_t full = 0; full != lowest_free_descriptor(q.pid());) {
      full = lowest_free_descriptor(q.pid());
      rlimit tight{full, roomy.rlim_max};
      ASSERT_EQ(::prlimit(q.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    }
    bool answered = true;
    rt::Fd waiting = keyed_connection(q.port(), q.key(), 1s, answered);
    ASSERT_TRUE(waiting);
    // The accept was tried again and again meanwhile (ten times a second).
    EXPECT_FALSE(answered);
    ASSERT_TRUE(q.wait_log(refused, testsupport::PROGRAM_WAIT, episode)) << q.log();
    held.clear();  // room again
    timeval wait{10, 0};
    ::setsockopt(waiting.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char byte = 0;
    EXPECT_GT(::recv(waiting.get(), &byte, 1, 0), 0) << "the waiting connection is answered once there is room";
    EXPECT_EQ(q.count(refused), episode) << q.log();
    ASSERT_TRUE(q.wait_log(back, testsupport::PROGRAM_WAIT, episode)) << q.log();
  }
}

}  // namespace
}  // namespace servertest
