// The run state's one owner: what a stop ends, which run an answer or an end
// belongs to, and the phases of a real child (/bin/cat, which ends when its
// input closes) through start, stop, wait and restart.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "ext/entry.h"
#include "ext/extensions.h"
#include "settings/settings.h"
#include "support/scoped_home.h"

using namespace std::chrono_literals;

namespace {

constexpr std::string_view ID = "runner";

ext::Extensions host_of(std::optional<std::filesystem::path> exe, bool enabled) {
  ext::manifest::Found found;
  found.manifest.id = std::string(ID);
  found.manifest.name = "Runner";
  found.manifest.version = "1";
  found.manifest.enabled_by_default = enabled;
  found.exe = std::move(exe);
  return ext::Extensions::from_found({found}, settings::Settings{});
}

// The next of the extension's own lines to the hub, past the host's words
// that a process ended.
rt::Task<std::optional<ext::HubMessage>> line_of(ext::HubReceiver& rx) {
  for (;;) {
    auto m = co_await rx.recv();
    if (!m || m->kind == ext::HubMessage::Kind::Line) {
      co_return m;
    }
  }
}

class Run : public ::testing::Test {
 protected:
  // A run of the entry with an input queue the test reads, as a launch
  // leaves it (no process).
  ext::StdinRx fake_run(ext::Extensions& host) {
    auto [tx, rx] = rt::bounded<std::string>(ext::STDIN_QUEUE_LINES);
    auto r = host.find(ID)->run.lock();
    r->stdin = std::make_shared<ext::StdinTx>(std::move(tx));
    r->phase = ext::Phase::Running;
    ++r->generation;
    return std::move(rx);
  }
  std::uint64_t generation(ext::Extensions& host) { return host.find(ID)->run.lock()->generation; }
  ext::Phase phase(ext::Extensions& host) { return host.find(ID)->run.lock()->phase; }

  // A forwarded call under way, and the "ext-api" line it wrote.
  struct Call {
    rt::JoinHandle task;
    std::shared_ptr<ext::ForwardReply> reply = std::make_shared<ext::ForwardReply>();
    rt::Json line;
  };
  Call forward(ext::Extensions& host, ext::StdinRx& rx) {
    Call c;
    c.task = rt::spawn_joinable(
        runtime_.executor(),
        [](ext::Extensions h, std::shared_ptr<ext::ForwardReply> out) -> rt::Task<void> {
          *out = co_await h.forward_api(std::string(ID), "POST", "/do", R"({"q":1})");
        }(host, c.reply),
        "forwarded call");
    auto line = runtime_.block_on(rt::with_timeout(10s, rx.recv()));
    if (line && *line) {
      c.line = rt::Json::parse(**line);
    }
    return c;
  }

  // The queue's end, as the stdin writer sees it when a run stops.
  bool input_closed(ext::StdinRx& rx) {
    auto end = runtime_.block_on(rt::with_timeout(10s, rx.recv()));
    return end && !*end;
  }

  testsupport::ScopedHome home_;
  rt::Runtime runtime_{2};
};

}  // namespace

TEST_F(Run, AStopEndsTheRunItIsCalledFor) {
  auto host = host_of(std::nullopt, true);
  auto rx = fake_run(host);
  auto call = forward(host, rx);
  ASSERT_EQ(call.line["type"], "ext-api");
  const auto before = generation(host);
  {
    auto entry = host.find(ID);
    auto r = entry->run.lock();
    EXPECT_FALSE(ext::stop(*r)) << "no process ran";
  }
  EXPECT_EQ(generation(host), before + 1);
  EXPECT_EQ(phase(host), ext::Phase::Stopped);
  EXPECT_TRUE(input_closed(rx));
  ASSERT_TRUE(runtime_.block_on(call.task.join(10s)));
  EXPECT_EQ(call.reply->status, 503u) << "its waiting call ends with it";
  EXPECT_FALSE(host.info(ID)->connected);
  EXPECT_TRUE(host.info(ID)->enabled) << "a stop is no disable";
}

TEST_F(Run, AnAnswerOrAnEndCountsOnlyForItsOwnRun) {
  auto host = host_of(std::nullopt, true);
  auto entry = host.find(ID);
  auto rx = fake_run(host);
  const auto current = generation(host);
  auto call = forward(host, rx);
  const auto req_id = call.line["reqId"];
  const rt::Json answer{{"body", {{"done", true}}}, {"reqId", req_id}, {"status", 201}, {"type", "ext-api-response"}};
  ext::complete_api(*entry, current - 1, answer);  // an older run's reader
  ext::complete_api(*entry, current, rt::Json{{"reqId", req_id.get<std::uint64_t>() + 1}, {"status", 500}});
  ext::complete_api(*entry, current, rt::Json{{"reqId", "1"}, {"status", 500}});
  ext::Extensions::closed(entry, current - 1);
  EXPECT_EQ(entry->run.lock()->waiters.size(), 1u) << "answered by another run's or call's line";
  EXPECT_TRUE(host.info(ID)->connected) << "ended by an older run's end";

  ext::complete_api(*entry, current, answer);
  ASSERT_TRUE(runtime_.block_on(call.task.join(10s)));
  EXPECT_EQ(call.reply->status, 201u);
  EXPECT_EQ(call.reply->body, (rt::Json{{"done", true}}));

  ext::Extensions::closed(entry, current);
  EXPECT_FALSE(host.info(ID)->connected);
  EXPECT_EQ(phase(host), ext::Phase::Stopped);
  EXPECT_TRUE(input_closed(rx));
}

TEST_F(Run, ARealChildThroughStartStopAndRestart) {
  auto host = host_of("/bin/cat", true);
  auto [to_hub, from_ext] = rt::unbounded<ext::HubMessage>();
  host.start(runtime_.executor(), to_hub, {});
  // cat hands back its first input line, "ext-registered": it runs and reads.
  auto echoed = runtime_.block_on(rt::with_timeout(10s, line_of(from_ext)));
  ASSERT_TRUE(echoed && *echoed);
  EXPECT_EQ((*echoed)->msg["type"], "ext-registered");
  EXPECT_EQ(phase(host), ext::Phase::Running);
  EXPECT_TRUE(host.info(ID)->connected);

  // Stopped and waited for: its input closes, it ends, and the run is over.
  runtime_.block_on(host.stop_and_wait(std::string(ID)));
  EXPECT_EQ(phase(host), ext::Phase::Stopped);
  EXPECT_FALSE(host.info(ID)->connected);

  // Started again: a new run, which the old run's end (its reader's, coming
  // whenever it comes) leaves alone.
  runtime_.block_on(host.restart_if_enabled(std::string(ID)));
  EXPECT_EQ(phase(host), ext::Phase::Running);
  auto again = runtime_.block_on(rt::with_timeout(10s, line_of(from_ext)));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->msg["type"], "ext-registered");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(host.info(ID)->connected);
  runtime_.block_on(host.restart_if_enabled(std::string(ID)));
  EXPECT_FALSE(runtime_.block_on(rt::with_timeout(300ms, line_of(from_ext)))) << "a running one is not started again";

  // Disabled: stopping in the background until cat has ended.
  auto off = runtime_.block_on(host.set_enabled(std::string(ID), false));
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["ok"], true);
  EXPECT_FALSE(host.info(ID)->connected);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (phase(host) != ext::Phase::Stopped && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(phase(host), ext::Phase::Stopped);
  runtime_.block_on(host.restart_if_enabled(std::string(ID)));
  EXPECT_EQ(phase(host), ext::Phase::Stopped) << "a disabled one is not started again";
}

// A process that ends by itself: the hub hears of it, and the list says how
// it ended until it is started again; one the host stopped is "stopped", and
// the hub hears of that end too.
TEST_F(Run, AnEndOfItsOwnIsToldToTheHubAndShownWithItsStatus) {
  struct Case {
    const char* name;
    const char* script;
    ext::ExtInfo::State state;
    std::optional<ext::ExitStatus> exit;
  };
  const Case cases[] = {
      {"exit status", "exit 3", ext::ExtInfo::State::Ended, ext::ExitStatus{false, 3}},
      {"killed", "kill -9 $$", ext::ExtInfo::State::Ended, ext::ExitStatus{true, 9}},
      {"stopped by the host", "cat >/dev/null", ext::ExtInfo::State::Stopped, std::nullopt},
  };
  std::signal(SIGPIPE, SIG_IGN);  // as the program does: a child may end before it reads
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedHome home;
    const auto script = home.dir() / "ext.sh";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n" << c.script << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    auto host = host_of(script, true);
    auto [to_hub, from_ext] = rt::unbounded<ext::HubMessage>();
    host.start(runtime_.executor(), to_hub, {});
    if (c.state == ext::ExtInfo::State::Stopped) {
      runtime_.block_on(host.stop_and_wait(std::string(ID)));
    }
    auto told = runtime_.block_on(rt::with_timeout(10s, from_ext.recv()));
    while (told && *told && (*told)->kind != ext::HubMessage::Kind::ProcessEnded) {
      told = runtime_.block_on(rt::with_timeout(10s, from_ext.recv()));
    }
    ASSERT_TRUE(told && *told) << "the hub was not told";
    EXPECT_EQ((*told)->id, ID);
    EXPECT_EQ((*told)->by_itself, c.state == ext::ExtInfo::State::Ended) << "only an end of its own changes the list";
    auto info = host.info(ID);
    EXPECT_EQ(info->state, c.state);
    EXPECT_EQ(info->exit, c.exit);
    EXPECT_FALSE(info->connected);
    EXPECT_TRUE(info->enabled);
    if (c.state == ext::ExtInfo::State::Ended) {
      // Switched on while on it stays as it is; asked to start again, it
      // starts, and the list forgets the end.
      ASSERT_TRUE(runtime_.block_on(host.set_enabled(std::string(ID), true)));
      EXPECT_EQ(host.info(ID)->state, ext::ExtInfo::State::Ended);
      const auto before = generation(host);
      ASSERT_TRUE(runtime_.block_on(host.set_enabled(std::string(ID), true, true)));
      EXPECT_GT(generation(host), before) << "not started again";
    }
    runtime_.block_on(host.stop_and_wait(std::string(ID)));
  }
}
