#pragma once
// What the live window tests need: a program run with its output collected, a
// page server on loopback that the page takes its orders from, and a look at
// the X server's windows.

#include <X11/Xlib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace uitest {

using namespace std::chrono_literals;

// Polls `pred` until it holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);

using testsupport::free_port;
using testsupport::Proc;
using testsupport::program_err;

// A temporary configuration folder for the real program, which runs in
// Japanese unless told otherwise.
struct TempHome : testsupport::TempHome {
  testsupport::Env env(testsupport::Env more = {}) const {
    more.try_emplace("QUILLMAR_LANG", "ja");
    return testsupport::TempHome::env(std::move(more));
  }
};

// One HTTP/1.1 request to 127.0.0.1:`port`; the status code (0 when there was
// no answer) and the body.
std::pair<int, std::string> http_request(int port, const std::string& method, const std::string& target,
                                         const std::map<std::string, std::string>& headers = {},
                                         const std::string& body = {});

// Serves the test page on 127.0.0.1 (so on "localhost" and on "127.0.0.1", two
// addresses). The page asks GET /next for its next order, a JSON object:
// {"action":"post","body":TEXT} posts TEXT through window.ipc where the page
// has it, else straight to the web view's handler; {"action":"post-object"}
// posts a resize as an object; {"action":"go","url":URL} navigates;
// {"action":"confirm","text":TEXT} asks confirm(TEXT) and reports the answer.
class PageServer {
 public:
  struct Poll {
    std::string from;  // "localhost" or "127.0.0.1"
    std::string ipc;   // typeof window.ipc on that page
  };

  PageServer();
  ~PageServer();
  int port() const { return port_; }
  void order(const std::string& json);
  // Waits for a poll from the page at `host` (after `after` earlier polls).
  std::optional<Poll> wait_poll(const std::string& host, std::size_t after, std::chrono::milliseconds limit);
  // The answer ("true" or "false") of the page's confirm() after `after` earlier ones.
  std::optional<std::string> wait_answer(std::size_t after, std::chrono::milliseconds limit);
  std::size_t polls();

 private:
  void serve(int fd);
  std::string next_order(const std::string& from, const std::string& ipc);
  int listen_fd_ = -1;
  int port_ = 0;
  bool stopping_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> orders_;
  std::vector<Poll> polls_;
  std::vector<std::string> answers_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// One Xlib connection to the test's X server.
class XLook {
 public:
  struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  XLook();
  ~XLook();
  // Viewable top-level windows titled `title`; dialogs (transient windows) or
  // the others.
  std::vector<Window> windows(const std::string& title, bool dialogs);
  std::optional<Window> wait_window(const std::string& title, bool dialog, std::chrono::milliseconds limit);
  bool viewable(Window w);
  Geometry geometry(Window w);
  // Asks the window to close as a window manager does for the user.
  void send_delete(Window w);
  // Records every size the window takes from now on.
  void track(Window w);
  std::vector<std::pair<int, int>> sizes_seen();

 private:
  Display* d_ = nullptr;
  std::optional<Window> tracked_;
  std::vector<std::pair<int, int>> sizes_;
};

// Focuses the window and presses keys on it, as the user's keyboard does.
void press_keys(Window w, const std::string& keys);

}  // namespace uitest
