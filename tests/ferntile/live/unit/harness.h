/*
 * Lets a test drive the live logic without network, files or waiting: io() hands out callbacks
 * that read and write the fields of one Harness. A test fills tokens_file first, calls state() to
 * load it, scripts the replies, runs the logic and then inspects what was recorded. Scripted
 * replies are used strictly in order, and each one can move the clock. The callbacks point back at
 * the Harness, so it must outlive the State made from it.
 */
#pragma once
// The live thread's outside world for unit tests: requests answered from a
// script in order, a clock that moves only when told, every output line,
// every standard-error line, tokens.json in memory and the opened addresses.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "live/logic.h"

namespace livetest {

namespace live = ferntile::live;

using live::Clock;
using live::Headers;
using live::HttpReply;
using rt::Json;
using namespace std::chrono_literals;

struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) {
        return v;
      }
    }
    return "<none>";
  }
};

// One expected request with its outcome, which is either an HTTP reply or an error when no reply
// came at all.
struct Scripted {
  std::string method;
  std::string url;
  rt::Result<HttpReply> reply;
  Clock::duration takes{};  // how far the clock moves while the request runs
};

// Made-up hosts, one per service, so an address sent to the wrong service shows up in the
// comparison.
inline const live::Endpoints ENDPOINTS{
    .twitch_auth = "http://id.test",
    .twitch_api = "http://helix.test",
    .google_auth = "http://oauth.test",
    .youtube_api = "http://yt.test",
};

struct Harness {
  // Starts 1000 hours after the clock's epoch. Requests advance it by their `takes`, and a test
  // can set it directly.
  Clock::time_point now = Clock::time_point{} + 1000h;
  std::deque<Scripted> script;
  std::vector<Request> requests;
  std::vector<Json> sent;  // {"to", "payload"} of every ext_send
  std::vector<Json> lines;  // every ext-api-response
  // The thread's lines as the host reads them.
  kit::Channel channel{[this](const std::string& line) {
    Json v = Json::parse(line);
    // Messages for the pages and responses to calls share one channel and are told apart by type.
    // Anything that is not "ext-send", including a line without a type, goes to `lines`.
    if (v.value("type", "") == "ext-send") {
      sent.push_back({{"to", v["to"]}, {"payload", v["payload"]}});
    } else {
      lines.push_back(std::move(v));
    }
    return true;
  }};
  std::vector<std::string> err;
  std::vector<std::string> opened;
  Json tokens_file;  // null: no file
  int token_writes = 0;
  // Set by a test to make writing tokens.json fail as on a full disk.
  bool fail_writes = false;

  // Answers the next request, which must be `method url`.
  void expect(std::string method, std::string url, int status, std::string body, Clock::duration takes = {}) {
    script.push_back({std::move(method), std::move(url),
                      HttpReply{static_cast<std::uint16_t>(status), std::move(body)}, takes});
  }
  // Needed for string literals, which could otherwise become either a std::string or a Json, and
  // the call would be ambiguous.
  void expect(std::string method, std::string url, int status, const char* body, Clock::duration takes = {}) {
    expect(std::move(method), std::move(url), status, std::string(body), takes);
  }
  void expect(std::string method, std::string url, int status, const Json& body, Clock::duration takes = {}) {
    expect(std::move(method), std::move(url), status, rt::dump(body), takes);
  }
  // The request fails without any HTTP status, as when the service cannot be reached.
  void expect_failure(std::string method, std::string url, std::string text) {
    script.push_back({std::move(method), std::move(url), rt::Error(std::move(text)), {}});
  }

  live::Io io() {
    live::Io io;
    io.http = [this](std::string_view method, std::string_view url, const Headers& headers,
                     std::string_view body) -> rt::Result<HttpReply> {
      // Recorded before the script is consulted, so an unexpected request is in the list as well.
      requests.push_back({std::string(method), std::string(url), headers, std::string(body)});
      if (script.empty()) {
        ADD_FAILURE() << "unexpected request " << method << " " << url;
        return rt::Error("unexpected request");
      }
      Scripted next = std::move(script.front());
      script.pop_front();
      // A mismatch fails the test but still uses up the entry and returns its reply, so later
      // requests stay in step with the script.
      EXPECT_EQ(next.method + " " + next.url, requests.back().method + " " + requests.back().url);
      // Moved before the reply is returned, so the caller sees the later time as soon as the
      // request is over.
      now += next.takes;
      return next.reply;
    };
    io.now = [this] { return now; };
    io.channel = &channel;
    io.log_error = [this](const std::string& text) { err.push_back("ferntile: " + text); };
    io.read_data_file = [this](const std::string& name) {
      EXPECT_EQ(name, "tokens.json");
      return tokens_file;
    };
    io.write_data_file = [this](const std::string& name, const Json& value) -> rt::Result<void> {
      EXPECT_EQ(name, "tokens.json");
      // A failed write changes neither the stored file nor the count.
      if (fail_writes) {
        return rt::Error("設定を保存できません（No space left on device）");
      }
      ++token_writes;
      tokens_file = value;
      return rt::ok();
    };
    io.open_address = [this](const std::string& uri) { opened.push_back(uri); };
    return io;
  }

  live::State state() { return live::load_tokens(io(), ENDPOINTS); }

  // Payloads sent to `to` with this kind.
  std::vector<Json> payloads(const std::string& to, const std::string& kind) const {
    std::vector<Json> out;
    for (const Json& s : sent) {
      // A payload without a kind is treated as having an empty one and does not match.
      if (s["to"] == to && s["payload"].value("kind", "") == kind) {
        out.push_back(s["payload"]);
      }
    }
    return out;
  }
  // True when each scripted reply has been used; requests that were never made leave entries
  // behind.
  bool script_done() const { return script.empty(); }
};

// A configuration with the Twitch and Google clients set, and cells.
inline Json config(std::string twitch_id = "abc123", std::string google_id = "gid", std::string secret = "gsecret",
                   Json cells = Json::object()) {
  // The smallest layout that holds cells: one profile with one page.
  Json c = {{"profiles", Json::array({{{"id", "p"}, {"pages", Json::array({{{"id", "g"}, {"cells", cells}}})}}})}};
  c["twitch"] = {{"clientId", twitch_id}};
  c["youtube"] = {{"clientId", google_id}, {"clientSecret", secret}};
  return c;
}

// Has no clientId. A test that wants a YouTube login to survive a configuration must add one.
inline Json stored(std::string access = "acc", std::string refresh = "ref") {
  return {{"access", access}, {"refresh", refresh}, {"userId", "u1"}, {"userName", "Name"}};
}

}  // namespace livetest
