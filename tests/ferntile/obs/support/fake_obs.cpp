/*
 * Plays the server side of the obs-websocket protocol on a loopback port, so a client can be
 * tested without OBS. One thread runs the accept loop and a reading coroutine for each session.
 * Requests change or report a shared Model, and the answers and events go into the session's
 * queue, which a writer coroutine sends in order. Test threads reach the model, the log of
 * received messages and the newest session through methods that lock mu_, while a session's queue
 * is touched on the I/O thread. A test can take over an identify or a request with a hook that
 * returns true.
 */
#include "ferntile/obs/support/fake_obs.h"

#include "ferntile/obs/support/obs29_record.h"

#include <openssl/evp.h>

#include <cmath>

#include <deque>
#include <stdexcept>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace fakeobs {

namespace {

// What OBS 29 sends for each step of a recording, as recorded from it.
const Json& record_table() {
  // Parsed once, at first use. The table must hold start, pause, resume and stop: the const
  // lookups in serve_request do not check that a key exists.
  static const Json table = Json::parse(OBS29_RECORD);
  return table;
}

}  // namespace

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Written here from OpenSSL's primitives, apart from the client's code, so a
// shared mistake cannot pass.
std::string b64(const std::string& bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a terminating NUL, hence the + 1. A 32-byte digest needs 4 * 11 + 1 = 45 bytes; the call
  // returns 44, and the resize below cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns the 32 raw digest bytes, not hex, because the handshake takes the base64 of the bytes
// themselves.
std::string sha(const std::string& s) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// Goes into the hash as this text, without decoding the base64 first, just as the client receives
// it in the hello.
constexpr const char* SALT = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";

}  // namespace

// ---- one session ----

struct Close {
  // Ends a session with a WebSocket close frame that carries this code and reason.
  std::uint16_t code;
  std::string reason;
};
// Ends a session by shutting the TCP socket with no close frame, which the client sees as a lost
// connection.
struct Drop {};
using Outgoing = std::variant<std::string, Close, Drop>;

// One connection, held by shared_ptr: the coroutines, the posted handlers and any Session handle
// each keep it alive.
class SessionState : public std::enable_shared_from_this<SessionState> {
 public:
  SessionState(FakeObs& owner, tcp::socket s, int number) : owner(owner), ws(std::move(s)), number(number) {}

  FakeObs& owner;
  websocket::stream<tcp::socket> ws;
  int number;
  std::string challenge;
  // out, writing and finished need no lock, since they are used on the stream's executor, which a
  // single thread runs.
  std::deque<Outgoing> out;
  bool writing = false;
  bool finished = false;

  // From any thread.
  void queue(Outgoing o) {
    // Posting moves the work onto the I/O thread and returns at once, so a caller may hold mu_.
    // The writing flag keeps a second writer from starting: Beast allows one write at a time on a
    // stream.
    asio::post(ws.get_executor(), [self = shared_from_this(), o = std::move(o)]() mutable {
      self->out.push_back(std::move(o));
      if (!self->writing) {
        self->writing = true;
        asio::co_spawn(self->ws.get_executor(), writer(self), asio::detached);
      }
    });
  }

  // Sends queued items one by one until the queue is empty or the session is finished. There is no
  // suspension between the last empty check and clearing the flag, so a message queued meanwhile
  // cannot be left without a writer.
  static asio::awaitable<void> writer(std::shared_ptr<SessionState> self) {
    while (!self->out.empty() && !self->finished) {
      Outgoing o = std::move(self->out.front());
      self->out.pop_front();
      if (auto* text = std::get_if<std::string>(&o)) {
        self->ws.text(true);
        auto [ec, n] = co_await self->ws.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          self->finished = true;
        }
      } else if (auto* c = std::get_if<Close>(&o)) {
        websocket::close_reason why(static_cast<websocket::close_code>(c->code), c->reason);
        // Earlier items have gone out by now; whatever was queued behind the close stays unsent
        // because finished ends the loop.
        co_await self->ws.async_close(why, asio::as_tuple(asio::use_awaitable));
        self->finished = true;
      } else {
        boost::system::error_code ignored;
        self->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        self->ws.next_layer().close(ignored);
        self->finished = true;
      }
    }
    self->writing = false;
  }

  static asio::awaitable<void> run(std::shared_ptr<SessionState> self) {
    auto [aec] = co_await self->ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) {
      co_return;
    }
    // Comes before the hello, so a session counts as started once its WebSocket handshake is done,
    // whether or not a hello follows.
    self->owner.started(self);
    Session session(self);
    if (self->owner.opts_.hello) {
      Json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
      if (!self->owner.opts_.password.empty()) {
        // Built from the session number, so the challenge differs for each connection and an
        // answer computed for an earlier one does not match.
        self->challenge = b64(sha("challenge " + std::to_string(self->number)));
        d["authentication"] = {{"challenge", self->challenge}, {"salt", SALT}};
      }
      session.send({{"op", 0}, {"d", d}});
    }
    for (;;) {
      beast::flat_buffer buf;
      auto [ec, n] = co_await self->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return;
      }
      // With exceptions off, text that is not JSON gives a discarded value, which the check below
      // skips instead of ending the coroutine.
      Json msg = Json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      // Recorded before any hook or answer, so a test also finds messages that a hook takes over.
      self->owner.record(self->number, msg);
      if (msg.is_discarded() || !msg.contains("op") || !msg.contains("d")) {
        continue;
      }
      const Json& d = msg["d"];
      if (msg["op"] == 1) {
        // A hook that returns true has dealt with the message; the password check and the
        // identified reply are then skipped. The hook runs without mu_ held, so it may call the
        // methods that lock it.
        if (self->owner.on_identify && self->owner.on_identify(session, d)) {
          continue;
        }
        const std::string& pw = self->owner.opts_.password;
        if (!pw.empty()) {
          // The client must send base64(sha256(base64(sha256(password + salt)) + challenge)). The
          // inner step yields 44 characters of text, and the challenge is appended to that text,
          // not to raw bytes.
          std::string expected = b64(sha(b64(sha(pw + SALT)) + self->challenge));
          if (!d.contains("authentication") || d["authentication"] != expected) {
            session.close(4009, "Authentication failed.");
            // The close is only queued here; the loop goes back to reading and ends when that read
            // fails.
            continue;
          }
        }
        session.send({{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
      } else if (msg["op"] == 6) {
        if (self->owner.on_request && self->owner.on_request(session, d)) {
          continue;
        }
        self->owner.serve_request(session, d);
      }
    }
  }
};

int Session::number() const { return st_->number; }
void Session::send(const Json& msg) { st_->queue(msg.dump()); }
// Echoes requestId so the client can match the answer to its request. Null data leaves
// responseData out altogether, as for the Set requests.
void Session::respond(const Json& request, const Json& data) {
  Json d = {{"requestType", request.value("requestType", "")},
            {"requestId", request.contains("requestId") ? request["requestId"] : Json()},
            {"requestStatus", {{"result", true}, {"code", 100}}}};
  if (!data.is_null()) {
    d["responseData"] = data;
  }
  send({{"op", 7}, {"d", d}});
}
void Session::fail(const Json& request, const std::string& comment, int code) {
  send({{"op", 7},
        {"d",
         {{"requestType", request.value("requestType", "")},
          {"requestId", request.contains("requestId") ? request["requestId"] : Json()},
          {"requestStatus", {{"result", false}, {"code", code}, {"comment", comment}}}}}});
}
// eventIntent is 1 for every type, and the client's subscriptions are not consulted: what is
// passed here is sent.
void Session::event(const std::string& type, const Json& data) {
  send({{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 1}, {"eventData", data}}}});
}
// Closing and dropping pass through the same queue as messages, so an answer queued just before
// still goes out first.
void Session::close(std::uint16_t code, const std::string& reason) { st_->queue(Close{code, reason}); }
void Session::drop() { st_->queue(Drop{}); }

// ---- the model: what OBS answers and which events it sends ----

void FakeObs::serve_request(Session& s, const Json& d) {
  const std::string type = d.value("requestType", "");
  const Json data = d.value("requestData", Json::object());
  // Held to the end, so other threads see each request's change whole and the pointers into the
  // model below stay valid. Answers are merely queued under it. Events go to the requesting
  // session alone.
  std::unique_lock lk(mu_);
  Model& m = model_;
  auto input = [&](const char* key) -> Model::Input* {
    auto it = m.inputs.find(data.value(key, ""));
    return it == m.inputs.end() ? nullptr : &it->second;
  };
  // Null when the scene is unknown, the id is absent or no item has it; the caller turns that into
  // a failure answer.
  auto item = [&]() -> Model::Item* {
    auto it = m.items.find(data.value("sceneName", ""));
    if (it == m.items.end() || !data.contains("sceneItemId")) {
      return nullptr;
    }
    for (auto& i : it->second) {
      if (data["sceneItemId"] == i.id) {
        return &i;
      }
    }
    return nullptr;
  };
  auto no_source = [&](const std::string& name) { s.fail(d, "No source was found by the name of `" + name + "`."); };

  if (type == "GetCurrentProgramScene") {
    s.respond(d, {{"currentProgramSceneName", m.scene}});
  } else if (type == "SetCurrentProgramScene") {
    std::string name = data.value("sceneName", "");
    // A scene exists if it has an entry in items, even an empty one, while GetSceneList reads
    // scenes: a test that adds a scene needs both.
    if (m.items.count(name) == 0) {
      no_source(name);
      return;
    }
    // Selecting the scene that is already current still sends the event.
    m.scene = name;
    s.respond(d, nullptr);
    s.event("CurrentProgramSceneChanged", {{"sceneName", name}});
  } else if (type == "GetStreamStatus") {
    s.respond(d, {{"outputActive", m.streaming}});
  } else if (type == "GetRecordStatus") {
    // As OBS 29 says it: a paused recording is still active.
    const char* state = !m.recording ? "stop" : m.paused ? "pause" : "resume";
    // The status kept for "resume" serves any running recording, including one just started and
    // never paused. The paused flag counts only while recording.
    s.respond(d, record_table()[state]["status"]);
  } else if (type == "ToggleRecord" || type == "ToggleRecordPause") {
    if (type == "ToggleRecordPause" && !m.recording) {
      s.fail(d, "Recording is not active.", 501);
      return;
    }
    // Chosen from the flags before they flip below. A paused recording gives "stop" for
    // ToggleRecord and "resume" for ToggleRecordPause.
    const char* step = type == "ToggleRecord" ? (m.recording ? "stop" : "start") : (m.paused ? "resume" : "pause");
    if (type == "ToggleRecord") {
      m.recording = !m.recording;
      // Starting and stopping both clear the pause, so a new recording does not begin paused.
      m.paused = false;
    } else {
      m.paused = !m.paused;
    }
    const Json& play = record_table()[step];
    s.respond(d, play["answer"]);
    // Replays the recorded events in their order, after the answer.
    for (const auto& e : play["events"]) {
      s.event("RecordStateChanged", e);
    }
  } else if (type == "ToggleStream") {
    m.streaming = !m.streaming;
    s.respond(d, {{"outputActive", m.streaming}});
    s.event("StreamStateChanged", {{"outputActive", m.streaming}});
  } else if (type == "GetInputMute" || type == "GetInputVolume" || type == "ToggleInputMute" ||
             type == "SetInputVolume") {
    Model::Input* in = input("inputName");
    if (in == nullptr) {
      no_source(data.value("inputName", ""));
      return;
    }
    std::string name = data["inputName"];
    if (type == "GetInputMute") {
      s.respond(d, {{"inputMuted", in->muted}});
    } else if (type == "GetInputVolume") {
      // Decibels to an amplitude factor: 0 dB gives 1, -20 dB gives 0.1 and -100 dB gives 0.00001.
      s.respond(d, {{"inputVolumeDb", in->db}, {"inputVolumeMul", std::pow(10.0, in->db / 20)}});
    } else if (type == "ToggleInputMute") {
      in->muted = !in->muted;
      s.respond(d, {{"inputMuted", in->muted}});
      s.event("InputMuteStateChanged", {{"inputName", name}, {"inputMuted", in->muted}});
    } else {
      if (data.contains("inputVolumeDb")) {
        in->db = data["inputVolumeDb"].get<double>();
      } else {
        // A request without inputVolumeDb sets -100 dB; no other volume field is read.
        in->db = -100;
      }
      s.respond(d, nullptr);
      s.event("InputVolumeChanged", {{"inputName", name}, {"inputVolumeDb", in->db}});
    }
  } else if (type == "GetSceneItemId") {
    auto it = m.items.find(data.value("sceneName", ""));
    if (it != m.items.end()) {
      for (auto& i : it->second) {
        if (i.source == data.value("sourceName", "")) {
          s.respond(d, {{"sceneItemId", i.id}});
          return;
        }
      }
    }
    // Reached for an unknown scene as well as an unknown source; the message names the source in
    // both cases.
    no_source(data.value("sourceName", ""));
  } else if (type == "GetSceneItemEnabled" || type == "SetSceneItemEnabled") {
    Model::Item* i = item();
    if (i == nullptr) {
      s.fail(d, "No scene items were found in the specified scene by that ID or offset.");
      return;
    }
    if (type == "GetSceneItemEnabled") {
      s.respond(d, {{"sceneItemEnabled", i->enabled}});
    } else {
      // Without the field the item keeps its state, but the answer and the event are still sent.
      i->enabled = data.value("sceneItemEnabled", i->enabled);
      s.respond(d, nullptr);
      s.event("SceneItemEnableStateChanged",
              {{"sceneName", data["sceneName"]}, {"sceneItemId", i->id}, {"sceneItemEnabled", i->enabled}});
    }
  } else if (type == "GetSceneList") {
    Json scenes = Json::array();
    for (const auto& name : m.scenes) {
      scenes.push_back({{"sceneName", name}});
    }
    s.respond(d, {{"currentProgramSceneName", m.scene}, {"scenes", scenes}});
  } else if (type == "GetInputList") {
    Json inputs = Json::array();
    for (const auto& [name, in] : m.inputs) {
      inputs.push_back({{"inputName", name}, {"inputKind", "ffmpeg_source"}});
    }
    s.respond(d, {{"inputs", inputs}});
  } else if (type == "GetSceneItemList") {
    auto it = m.items.find(data.value("sceneName", ""));
    if (it == m.items.end()) {
      no_source(data.value("sceneName", ""));
      return;
    }
    Json items = Json::array();
    for (const auto& i : it->second) {
      items.push_back({{"sourceName", i.source}, {"sceneItemId", i.id}});
    }
    s.respond(d, {{"sceneItems", items}});
  } else {
    s.fail(d, "Your request type is not valid.", 204);
  }
}

// ---- the server ----

FakeObs::FakeObs(Options opts) : opts_(std::move(opts)) {
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor reads the number back, so a client may connect as soon as the object exists.
  auto acceptor = std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  port_ = acceptor->local_endpoint().port();
  asio::co_spawn(
      io_,
      [this, acceptor]() -> asio::awaitable<void> {
        int number = 0;
        for (;;) {
          auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) {
            co_return;
          }
          // Numbers start at 1 and count accepted TCP connections, so one that fails its WebSocket
          // handshake uses up a number without appearing in session_starts.
          auto st = std::make_shared<SessionState>(*this, std::move(sock), ++number);
          asio::co_spawn(io_, SessionState::run(st), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeObs::~FakeObs() {
  // Stops without waiting for queued messages. The join must come before the members go away,
  // since the coroutines use them through owner.
  io_.stop();
  thread_.join();
}

void FakeObs::started(const std::shared_ptr<SessionState>& st) {
  std::lock_guard lk(mu_);
  starts_.push_back(Clock::now());
  // The newest session replaces the one before, and stays here after it has closed.
  last_ = st;
  cv_.notify_all();
}

void FakeObs::record(int session, const Json& msg) {
  std::lock_guard lk(mu_);
  received_.push_back({session, msg, Clock::now()});
  cv_.notify_all();
}

std::vector<Received> FakeObs::received() {
  std::lock_guard lk(mu_);
  return received_;
}

std::vector<Received> FakeObs::requests(const std::string& type) {
  std::vector<Received> out;
  // Works on a copy of the log, so the lock is not held during the search. An empty type selects
  // every request.
  for (auto& r : received()) {
    if (r.msg.value("op", -1) == 6 && (type.empty() || r.msg["d"].value("requestType", "") == type)) {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<Clock::time_point> FakeObs::session_starts() {
  std::lock_guard lk(mu_);
  return starts_;
}

std::optional<Session> FakeObs::session() {
  std::lock_guard lk(mu_);
  if (!last_) {
    return std::nullopt;
  }
  return Session(last_);
}

Model FakeObs::model() {
  std::lock_guard lk(mu_);
  return model_;
}

void FakeObs::change_model(const std::function<void(Model&)>& f) {
  std::lock_guard lk(mu_);
  // Runs with mu_ held, so f must work on its argument and not call back into methods that lock.
  // No event is sent for the change.
  f(model_);
}

bool FakeObs::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  std::unique_lock lk(mu_);
  while (true) {
    // Released around pred, which can then call received(), model() and the like, each of which
    // takes mu_.
    lk.unlock();
    bool ok = pred();
    lk.lock();
    if (ok) {
      return true;
    }
    // Waits at most 50 ms at a time, because model changes do not notify cv_. With a limit of 120
    // ms and no notification, pred runs at about 0, 50, 100 and 120 ms; the last run decides the
    // result.
    if (cv_.wait_until(lk, std::min(end, Clock::now() + std::chrono::milliseconds(50))) == std::cv_status::timeout &&
        Clock::now() >= end) {
      lk.unlock();
      return pred();
    }
  }
}

}  // namespace fakeobs
