// http::curl against a loopback server that records what it received.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "actions/actions.h"
#include "failure.h"
#include "ferntile_proc.h"
#include "base/http.h"
#include "record_server.h"

using namespace ferntile;
using fttest::RecordServer;
using fttest::failure;
namespace fs = std::filesystem;

namespace {

// Environment of one test, put back afterwards.
class ScopedEnv {
 public:
  // Saves the old value before overwriting it; in the other order the destructor would put the
  // test's own value back.
  void set(const char* name, const std::string& value) {
    remember(name);
    setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // Only the first change of a name is saved, so setting it twice still restores what was there
  // before the test. An empty optional marks a variable that did not exist, which the destructor
  // removes instead of leaving it set to an empty text.
  void remember(const char* name) {
    if (saved_.count(name) == 0) {
      const char* v = getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The value of a header as received, or nothing.
std::optional<std::string> header(const nlohmann::json& req, const std::string& name) {
  // Names are compared exactly, upper and lower case included, and the first match wins. The
  // record keeps headers as name and value pairs in a list, so order and repeats survive.
  for (const auto& h : req["headers"]) {
    if (h[0].get<std::string>() == name) {
      return h[1].get<std::string>();
    }
  }
  return std::nullopt;
}

// Every process's command line, as any user of the computer can read them.
std::string all_command_lines() {
  std::string all;
  // Entries without a readable cmdline add only the line feed. The kernel separates arguments by
  // zero bytes, so a text searched for in the result has to lie within one argument.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(f), {});
    all += '\n';
  }
  return all;
}

class Curl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private temporary folder, so leftovers of the header file are seen.
    env.set("TMPDIR", tmp.path.string());
  }
  // Members are destroyed in reverse order: env puts TMPDIR back first, then the folder it pointed
  // to goes, and the server stops last.
  RecordServer server;
  fttest::TempDir tmp{"ft-curl"};
  ScopedEnv env;
};

}  // namespace

TEST_F(Curl, SendsMethodQueryHeadersInOrderAndBody) {
  // The query already holds %20 and has to arrive unchanged, neither decoded nor encoded a second
  // time to %2520.
  auto r = http::curl("POST", server.url("/x/y?a=1&b=%20"), {{"X-One", "1"}, {"Content-Type", "text/plain"}, {"X-Two", "two words"}},
                      "body\nbytes");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  auto req = server.requests(1).at(0);
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["target"], "/x/y?a=1&b=%20");
  EXPECT_EQ(req["body"], "body\nbytes");
  std::vector<std::string> ours;
  for (const auto& h : req["headers"]) {
    auto name = h[0].get<std::string>();
    // Leaves out what curl adds by itself, such as Host and User-Agent, so the comparison covers
    // our headers and their order alone.
    if (name.rfind("X-", 0) == 0 || name == "Content-Type") {
      ours.push_back(name + ": " + h[1].get<std::string>());
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"X-One: 1", "Content-Type: text/plain", "X-Two: two words"}));
}

TEST_F(Curl, GetWithoutBodySendsNoneAndBracketsAndBracesGoLiterally) {
  // Curl's URL globbing would turn this into /a1x, /a1y, /a2x and /a2y.
  auto r = http::curl("GET", server.url("/a[1-2]{x,y}"), {}, "");
  ASSERT_TRUE(r) << r.error().message;
  auto reqs = server.requests(1);
  ASSERT_EQ(reqs.size(), 1u);  // one request, not four
  EXPECT_EQ(reqs[0]["target"], "/a[1-2]{x,y}");
  EXPECT_EQ(reqs[0]["body"], "");
  // An empty body and no body look the same in the record; the missing Content-Length tells that
  // none was sent.
  EXPECT_FALSE(header(reqs[0], "Content-Length"));
}

TEST_F(Curl, UserCurlrcIsNotRead) {
  fttest::TempDir home{"ft-curlrc"};
  fttest::write_file(home.path / ".curlrc", "header = \"X-From-Curlrc: yes\"\n");
  env.set("HOME", home.path.string());
  env.set("CURL_HOME", home.path.string());
  // The fact this guards against: curl without -q reads it.
  std::string plain = "curl -s -o /dev/null " + server.url("/plain");
  // This call returns only when curl has ended, so its request is reqs[0] and the one from
  // http::curl is reqs[1].
  ASSERT_EQ(std::system(plain.c_str()), 0);
  ASSERT_TRUE(http::curl("GET", server.url("/ours"), {}, ""));
  auto reqs = server.requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(header(reqs[0], "X-From-Curlrc"), "yes");
  EXPECT_FALSE(header(reqs[1], "X-From-Curlrc"));
}

TEST_F(Curl, LineBreaksInHeadersRefuseTheRequestBeforeCurlStarts) {
  // A lone carriage return, a lone line feed, a break in the name and an empty name are all
  // refused, with the same message.
  for (auto h : std::vector<http::Headers>{{{"X-A", "1\rX-B: 2"}}, {{"X-A", "1\nX-B: 2"}}, {{"X\r", "1"}}, {{"", "1"}}}) {
    auto r = http::curl("GET", server.url("/refused"), h, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ヘッダーに改行は使えません");
  }
  // The requests run one after another, so a refused one that had reached the server would stand
  // before /after in the record.
  ASSERT_TRUE(http::curl("GET", server.url("/after"), {}, ""));
  auto reqs = server.requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/after");
}

TEST_F(Curl, AuthorizationNeverInAnyCommandLineNorLeftInAFile) {
  const std::string token = "Bearer tok-5f1e2d3c4b5a69788796a5b4";
  // The call blocks until /hold is answered, so it runs on a second thread while this one looks at
  // the processes and files that exist during the request.
  auto pending = std::async(std::launch::async, [&] { return http::curl("GET", server.url("/hold"), {{"Authorization", token}}, ""); });
  ASSERT_EQ(server.requests(1, std::chrono::seconds(10)).size(), 1u);  // curl is waiting for the answer now
  EXPECT_EQ(all_command_lines().find("tok-5f1e2d3c4b5a"), std::string::npos);
  // Meanwhile the header file sits in a folder of its own that only we can enter.
  std::vector<fs::path> dirs(fs::directory_iterator(tmp.path), {});
  // TMPDIR is this test's own folder, so the single entry belongs to the request in flight.
  ASSERT_EQ(dirs.size(), 1u);
  struct stat st{};
  ASSERT_EQ(stat(dirs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dirs[0] / "headers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Has to come before pending.get(), which waits for the held call to return.
  ASSERT_TRUE(http::curl("GET", server.url("/release"), {}, ""));
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message;
  // requests() parses the whole record anew each time, so the first entry is still /hold although
  // /release came later.
  EXPECT_EQ(header(server.requests(1)[0], "Authorization"), token);
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

TEST_F(Curl, HeaderFileIsRemovedAfterAFailureToo) {
  // Nothing listens on a free port, so the connection is refused and curl ends with exit code 7.
  // Only the start of the message is compared, since the rest is curl's own wording.
  int port = testsupport::free_port();
  auto r = http::curl("GET", "http://127.0.0.1:" + std::to_string(port) + "/", {{"Authorization", "Bearer x"}}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("送れませんでした（curl: (7)", 0), 0u) << r.error().message;
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

TEST_F(Curl, StatusAndBodyAsTheServerGaveThem) {
  // An HTTP error status is still a successful call here: the result holds 404 and the body.
  // Turning it into a failure is left to http_action.
  auto r404 = http::curl("GET", server.url("/status/404/Not%20Found"), {}, "");
  ASSERT_TRUE(r404);
  EXPECT_EQ(r404->status, 404);
  EXPECT_EQ(r404->body, "Not Found");
  auto r204 = http::curl("DELETE", server.url("/status/204"), {}, "");
  ASSERT_TRUE(r204);
  EXPECT_EQ(r204->status, 204);
  EXPECT_EQ(r204->body, "");
  auto nl = http::curl("GET", server.url("/newline"), {}, "");
  ASSERT_TRUE(nl);
  EXPECT_EQ(nl->body, "line\n");  // only the line feed of the status line goes
}

TEST_F(Curl, UrlMustBeHttpOrHttpsInLowerCase) {
  for (const char* url : {"ftp://127.0.0.1/", "HTTP://127.0.0.1/", "file:///etc/passwd", "127.0.0.1", ""}) {
    auto r = http::curl("GET", url, {}, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "URL は http:// か https:// で始めてください") << url;
  }
}

TEST_F(Curl, WithoutCurlOnThePath) {
  // The folder is empty, so the search for curl finds no program. The server is already running by
  // now and does not need PATH.
  env.set("PATH", tmp.path.string());
  auto r = http::curl("GET", server.url("/"), {}, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("curl を起動できません（No such file or directory", 0), 0u) << r.error().message;
}

TEST_F(Curl, HttpActionJudgesTheStatus) {
  // A failure text is the status, then the body after a colon if there is one: 500 without a body
  // gives just "HTTP 500", and 70 letters are cut to 60. Any success status, such as 201, gives no
  // failure. A URL of blanks counts as empty and gets that message, not the one about the scheme.
  struct Case {
    rt::Json action;
    std::optional<std::string> result;
  } cases[] = {
      {{{"kind", "http"}, {"url", server.url("/status/404/Not%20Found")}}, "HTTP 404: Not Found"},
      {{{"kind", "http"}, {"url", server.url("/status/500")}}, "HTTP 500"},
      {{{"kind", "http"}, {"url", server.url("/status/503/" + std::string(70, 'e'))}}, "HTTP 503: " + std::string(60, 'e')},
      {{{"kind", "http"}, {"url", server.url("/status/201")}}, std::nullopt},
      {{{"kind", "http"}, {"url", "   "}}, "URL が空です"},
      {{{"kind", "http"}, {"url", "ftp://x"}}, "URL は http:// か https:// で始めてください"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(actions::http_action(c.action)), c.result) << c.action.dump();
  }
}

TEST_F(Curl, HttpActionMethodHeadersAndBody) {
  // Lower-case "post" goes out as GET and its body is dropped. Header lines are trimmed, and those
  // without a colon or a name are skipped; had the carriage return or the empty name reached
  // http::curl, it would have refused the whole request.
  ASSERT_EQ(failure(actions::http_action({{"url", server.url("/lower")},
                                          {"method", "post"},
                                          {"body", "dropped"},
                                          {"headers", "X-A: 1\r\nnot a header\n : empty name\nX-B:  two  \n"}})),
            std::nullopt);
  ASSERT_EQ(failure(actions::http_action({{"url", server.url("/put")}, {"method", "PUT"}, {"body", "{\"a\":1}"}})),
            std::nullopt);
  auto reqs = server.requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["body"], "");
  EXPECT_EQ(header(reqs[0], "X-A"), "1");
  EXPECT_EQ(header(reqs[0], "X-B"), "two");
  EXPECT_EQ(reqs[1]["method"], "PUT");
  EXPECT_EQ(reqs[1]["body"], "{\"a\":1}");
}

TEST_F(Curl, ALargeBodyGoesWholeWhileTheAnswerIsRead) {
  std::string body(6 * 1024 * 1024, 'b');
  // Marks the start of each 4096-byte block with a letter running from a to z, so a lost or
  // swapped block changes the content and not just the length.
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
  // Sending needs its own thread: on this one, http::curl would wait for an answer while nobody
  // took the server's record.
  auto pending = std::async(std::launch::async, [&] {
    return http::curl("PUT", server.url("/big"), {{"Content-Type", "application/octet-stream"}}, body);
  });
  // Read the server's record meanwhile: it holds its answer until its record is taken.
  auto req = server.requests(1, std::chrono::seconds(20)).at(0);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(req["body"].get<std::string>().size(), body.size());
  EXPECT_EQ(req["body"], body);
}
