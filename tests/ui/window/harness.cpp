/*
 * Lets a test drive a page inside a real window and watch that window from outside. PageServer
 * accepts connections on one thread and serves each on its own; the test queues orders, the page
 * fetches them through a long poll on /next and carries them out, and its polls and answers are
 * recorded under one mutex with a condition variable that wakes the waiting test. XLook uses its
 * own X connection to find windows by title, measure them, ask them to close and follow their
 * size.
 */
#include "ui/window/harness.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "support/xserver.h"

namespace uitest {

// The last call after the deadline catches a change made during the final sleep, and means pred
// runs at least once even with a limit of zero.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Status 0 with an empty body stands for a failed connection or send. The reply is read until the
// server closes, which is why the request asks for "Connection: close".
std::pair<int, std::string> http_request(int port, const std::string& method, const std::string& target,
                                         const std::map<std::string, std::string>& headers, const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten seconds for each single send or receive, not for the whole exchange.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {0, {}};
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
  }
  req += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < req.size()) {
    // MSG_NOSIGNAL turns a connection closed by the other side into an error; otherwise SIGPIPE
    // would end the test process. A send may take part of the data, hence the loop.
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return {0, {}};
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // The end of the stream and a timeout both stop the loop, and whatever has arrived by then is
    // evaluated.
    if (n <= 0) {
      break;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  int status = 0;
  // The prefix has nine characters and the code three, so twelve are needed before substr(9, 3)
  // yields a full status.
  if (reply.rfind("HTTP/1.1 ", 0) == 0 && reply.size() >= 12) {
    status = std::atoi(reply.substr(9, 3).c_str());
  }
  auto head_end = reply.find("\r\n\r\n");
  return {status, head_end == std::string::npos ? std::string() : reply.substr(head_end + 4)};
}

// ---- PageServer

namespace {

// The page reports its host and the type of window.ipc with each poll, so a test can tell which
// page is loaded and what it can reach. After "go" the loop ends, since the next page starts one
// of its own. "confirm" blocks the script until the dialog is closed, and the answer is sent after
// that.
constexpr const char* PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>window test</title></head>
<body style="margin:0;background:#2a7;font:32px sans-serif"><p id="where"></p>
<script>
const ipcType = typeof window.ipc;
document.getElementById("where").textContent = location.host + " ipc=" + ipcType;
function post(body) {
  if (window.ipc) window.ipc.postMessage(body);
  else window.webkit.messageHandlers.ipc.postMessage(body);
}
async function run() {
  for (;;) {
    let order;
    try {
      const r = await fetch("/next?from=" + location.hostname + "&ipc=" + ipcType, { cache: "no-store" });
      order = await r.json();
    } catch (e) {
      await new Promise((done) => setTimeout(done, 100));
      continue;
    }
    if (order.action === "post") post(order.body);
    if (order.action === "post-object") window.webkit.messageHandlers.ipc.postMessage({ type: "resize", width: 800, height: 900 });
    if (order.action === "go") { location.href = order.url; return; }
    if (order.action === "confirm") {
      const ok = confirm(order.text);
      await fetch("/answer?ok=" + ok, { cache: "no-store" });
    }
  }
}
run();
</script></body></html>
)HTML";

// Returns the first match, without percent-decoding: for "/next?from=localhost&ipc=object" the key
// "ipc" gives "object". The key is compared at the start of a part, so it cannot match the tail of
// a longer key. A missing key and an empty value look the same.
std::string query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) {
    return {};
  }
  std::string rest = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    std::string part = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (part.rfind(key + "=", 0) == 0) {
      return part.substr(key.size() + 1);
    }
    if (amp == std::string::npos) {
      break;
    }
    pos = amp + 1;
  }
  return {};
}

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    // The page may have gone away in the meantime, so a failed send just ends the reply.
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

PageServer::PageServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one; getsockname below finds out which.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("page server cannot listen");
  }
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Wakes at least every 100 ms, so the stop flag is seen even when no one connects.
      int r = poll(&p, 1, 100);
      {
        std::lock_guard lk(mu_);
        if (stopping_) {
          return;
        }
      }
      if (r != 1) {
        continue;
      }
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      // threads_ grows under the lock. The destructor goes through it without one, but only after
      // this thread has been joined.
      std::lock_guard lk(mu_);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

PageServer::~PageServer() {
  {
    // The order matters: set the flag, wake the long polls, join the acceptor so that no new
    // threads appear, then join the servers. The listening socket is closed last because the
    // acceptor polls it until it ends.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  acceptor_.join();
  for (auto& t : threads_) {
    t.join();
  }
  close(listen_fd_);
}

// Orders are handed out first in, first out, one for each poll.
void PageServer::order(const std::string& json) {
  {
    std::lock_guard lk(mu_);
    orders_.push_back(json);
  }
  cv_.notify_all();
}

std::string PageServer::next_order(const std::string& from, const std::string& ipc) {
  std::unique_lock lk(mu_);
  // Recorded before the wait, so wait_poll sees that the page is alive as soon as it asks, not
  // when it gets its order.
  polls_.push_back({from, ipc});
  cv_.notify_all();
  // A long poll: an order, or nothing after a second (the page asks again).
  cv_.wait_for(lk, 1s, [this] { return stopping_ || !orders_.empty(); });
  // The page has no branch for "none" and simply polls again.
  if (orders_.empty()) {
    return R"({"action":"none"})";
  }
  std::string o = orders_.front();
  orders_.pop_front();
  return o;
}

void PageServer::serve(int fd) {
  std::string req;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + 5s;
  // Reading stops at the end of the header, as the page sends no bodies. A client that stays
  // silent is given up after five seconds.
  while (req.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) {
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      break;
    }
    req.append(buf, static_cast<std::size_t>(n));
  }
  auto sp1 = req.find(' ');
  auto sp2 = sp1 == std::string::npos ? std::string::npos : req.find(' ', sp1 + 1);
  // The target stands between the first two spaces; a request line without them is treated as a
  // request for the page itself.
  std::string target = sp2 == std::string::npos ? "/" : req.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string body;
  std::string type;
  int status = 200;
  if (target.rfind("/answer", 0) == 0) {
    {
      std::lock_guard lk(mu_);
      answers_.push_back(query_value(target, "ok"));
    }
    cv_.notify_all();
    type = "text/plain";
  } else if (target.rfind("/next", 0) == 0) {
    // May block for about a second, which holds up this connection's thread and no other.
    body = next_order(query_value(target, "from"), query_value(target, "ipc"));
    type = "application/json";
  } else if (target == "/" || target.rfind("/?", 0) == 0) {
    body = PAGE;
    type = "text/html; charset=utf-8";
  } else {
    status = 404;
    body = "not found";
    type = "text/plain";
  }
  write_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                    "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  close(fd);
}

// Polls before index after are ignored. A test that reads polls() before an action and passes it
// here waits for a poll made afterwards.
std::optional<PageServer::Poll> PageServer::wait_poll(const std::string& host, std::size_t after,
                                                      std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  std::optional<Poll> found;
  cv_.wait_for(lk, limit, [&] {
    for (std::size_t i = after; i < polls_.size(); ++i) {
      if (polls_[i].from == host) {
        // Copied while the lock is held, since the vector may grow and move its elements later.
        found = polls_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

// after is the number of answers already seen: 0 waits for the first one and returns it. The text
// is the page's boolean, "true" or "false".
std::optional<std::string> PageServer::wait_answer(std::size_t after, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return answers_.size() > after; })) {
    return std::nullopt;
  }
  return answers_[after];
}

std::size_t PageServer::polls() {
  std::lock_guard lk(mu_);
  return polls_.size();
}

// ---- XLook

namespace {

// Xlib's default handler ends the process on an error such as a window that has just vanished.
// With this one the calls report failure to their callers instead.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // windows come and go under us

std::string window_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length counts 32-bit units, so up to 4096 bytes of title are read. A window without the
  // UTF-8 name falls back to the older WM_NAME below.
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &left, &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), n);
  }
  if (data != nullptr) {
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) != 0 && name != nullptr) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

}  // namespace

XLook::XLook() {
  d_ = XOpenDisplay(nullptr);
  if (d_ == nullptr) {
    throw std::runtime_error("cannot open the test display");
  }
  // The handler is set for the whole process, not just for this connection.
  XSetErrorHandler(ignore_x_errors);
}

XLook::~XLook() { XCloseDisplay(d_); }

bool XLook::viewable(Window w) {
  XWindowAttributes a{};
  // IsViewable requires the ancestors to be mapped too. A window that is already gone counts as
  // not viewable.
  return XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable;
}

// Returns visible windows with exactly this title: dialogs if the flag is set, otherwise those
// that are not dialogs.
std::vector<Window> XLook::windows(const std::string& title, bool dialogs) {
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<Window> found;
  XSync(d_, False);
  if (XQueryTree(d_, DefaultRootWindow(d_), &root_return, &parent, &children, &n) == 0) {
    return found;
  }
  // The root's children, and the windows a window manager framed, which it lists.
  std::vector<Window> tops(children, children + n);
  if (children != nullptr) {
    XFree(children);
  }
  {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    // A window manager that frames windows makes its frames the root's children, so the
    // application's own windows have to come from this list.
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_CLIENT_LIST", False), 0, 1024, False,
                           XA_WINDOW, &type, &format, &count, &left, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        // Xlib delivers format 32 data as an array of long, eight bytes each on 64-bit Linux;
        // reading it as 32-bit values would give wrong ids.
        const auto* listed = reinterpret_cast<const unsigned long*>(data);
        tops.insert(tops.end(), listed, listed + count);
      }
      XFree(data);
    }
  }
  for (Window w : tops) {
    if (!viewable(w) || window_title(d_, w) != title) {
      continue;
    }
    Window owner = 0;
    // A window counts as a dialog if it is transient for another or carries the dialog type;
    // either sign is enough.
    bool transient = XGetTransientForHint(d_, w, &owner) != 0;
    Atom type_atom = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
    Atom dialog_atom = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long left = 0;
    unsigned char* data = nullptr;
    bool dialog_type = false;
    if (XGetWindowProperty(d_, w, type_atom, 0, 16, False, XA_ATOM, &type, &format, &count, &left, &data) == Success &&
        data != nullptr) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long k = 0; k < count; ++k) {
        dialog_type = dialog_type || atoms[k] == dialog_atom;
      }
      XFree(data);
    }
    if ((transient || dialog_type) == dialogs) {
      found.push_back(w);
    }
  }
  return found;
}

std::optional<Window> XLook::wait_window(const std::string& title, bool dialog, std::chrono::milliseconds limit) {
  std::optional<Window> w;
  wait_until(
      [&] {
        auto all = windows(title, dialog);
        if (!all.empty()) {
          // With several matches the first one found is taken.
          w = all.front();
        }
        return w.has_value();
      },
      limit);
  return w;
}

XLook::Geometry XLook::geometry(Window w) {
  XSync(d_, False);
  XWindowAttributes a{};
  XGetWindowAttributes(d_, w, &a);
  Window child = 0;
  int x = 0;
  int y = 0;
  // The attributes give a position relative to the parent, which may be a frame, so the window's
  // own corner is translated into root coordinates.
  XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
  return {x, y, a.width, a.height};
}

// Asks the window to close as a window manager would, leaving the program to react, rather than
// destroying it.
void XLook::send_delete(Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d_, w, False, NoEventMask, &e);
  // XSendEvent merely queues the request; without a flush it might not leave until some later
  // call.
  XFlush(d_);
}

void XLook::track(Window w) {
  tracked_ = w;
  sizes_.clear();
  // Events are selected before the size is read, so a change between the two steps still arrives
  // as an event and is not lost.
  XSelectInput(d_, w, StructureNotifyMask);
  auto g = geometry(w);
  sizes_.emplace_back(g.width, g.height);
}

std::vector<std::pair<int, int>> XLook::sizes_seen() {
  // Brings events the server has already sent into the queue, so XPending sees them.
  XSync(d_, False);
  while (XPending(d_) > 0) {
    XEvent e;
    XNextEvent(d_, &e);
    if (e.type == ConfigureNotify && tracked_ && e.xconfigure.window == *tracked_) {
      std::pair<int, int> s{e.xconfigure.width, e.xconfigure.height};
      // A move also produces ConfigureNotify. Skipping a size equal to the last one keeps one item
      // per change: 390x770, a move, then 800x900 gives two items. A return to an earlier size is
      // recorded again.
      if (sizes_.empty() || sizes_.back() != s) {
        sizes_.push_back(s);
      }
    }
  }
  return sizes_;
}

void press_keys(Window w, const std::string& keys) {
  // --sync waits until the window has the focus; keys sent earlier could reach another window.
  testsupport::run_command("xdotool windowfocus --sync " + std::to_string(w) + " key --delay 50 " + keys);
}

}  // namespace uitest
