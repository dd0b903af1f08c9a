#pragma once
// The hub: the one shared object through which the application knows and
// reaches its connected pages (at most one desktop page, any number of
// phones), and the streaming state that the sessions, the timers and the API
// handlers read and change.
//
// Locks: `capture_lock` comes before the state lock; `Hub::restart_capture`
// and the capture API's start and stop take both, in that order. The state lock is held only to copy,
// store and queue (sends never wait), except while a desktop page registers,
// which reads the virtual display's status under it. The virtual display's
// own lock is taken only on the blocking pool.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "hub/protocol/protocol.h"
#include "ext/extensions.h"
#include "input/injector.h"
#include "input/input.h"
#include "rt/async_mutex.h"
#include "rt/channel.h"
#include "rt/counter.h"
#include "rt/error.h"
#include "rt/json.h"
#include "rt/runtime.h"
#include "rt/watch.h"
#include "setup/setup.h"
#include "vdisplay/macos_backend/vdisplay.h"

namespace rtc {
class Rtc;
}

namespace hub {

// One outgoing WebSocket message: a text frame, or (no text) a close frame
// without code or reason. Text is shared so one dump serves every receiver.
struct WsMessage {
  std::shared_ptr<const std::string> text;
  bool is_close() const { return text == nullptr; }
};

// One connected page: the sending end of its outgoing queue.
using ClientHandle = rt::Sender<WsMessage>;
// A clone taken out of the state under the lock, to send after releasing it.
using ClientHandleRef = ClientHandle;

// Queues `value` as one compact JSON text message; dropped when the
// connection's writer has ended. Never waits.
void send(const ClientHandle& handle, const rt::Json& value);
// The same for text already written.
void send_text(const ClientHandle& handle, std::shared_ptr<const std::string> text);
// `value` written once, to be queued to many connections.
std::shared_ptr<const std::string> shared_text(const rt::Json& value);

// A new phone id: 4 random bytes as 8 lowercase hexadecimal digits.
std::string random_id();
// The id text of four bytes, in order ("000fa0ff").
std::string id_from_bytes(const std::uint8_t (&bytes)[4]);

// The status with "type": "vd-status" added.
rt::Json vd_status_message(const vdisplay::macos_backend::VDisplayStatus& status);

// {"rotated", "type": "stream-ready", "url": "/stream", "webrtc"}.
rt::Json stream_ready(bool rotated, bool webrtc);

// The screen one phone told last ("device-info"), kept to what a display can
// be, and when it was told (a count: the higher, the newer).
struct PhoneScreen {
  std::int32_t width = 0;
  std::int32_t height = 0;
  double hz = 0.0;
  std::uint64_t told = 0;
};

// A virtual display's size.
struct DisplaySize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const DisplaySize&) const = default;
};

struct HubState {
  std::optional<std::size_t> capture_display;
  std::optional<std::string> panel_view;
  std::map<std::string, ClientHandle> clients;  // phones only
  std::optional<ClientHandle> desktop;
  std::uint64_t change_count = 0;
  double mobile_hz = 0.0;
  std::int32_t mobile_w = 0;
  std::int32_t mobile_h = 0;
  std::int32_t vd_w = 0;
  std::int32_t vd_h = 0;
  bool streaming = false;
  bool rotated = false;
  bool auto_follow = false;
  bool show_cursor = true;
  bool pen_pressure = true;
  bool high_fps = false;
  // Connections that told their screen and wait for the stream (or the
  // error): a restart to the phones' screen answers those that told before
  // it began, first. Kept here, so a connection that ends takes its entry along.
  struct Awaiting {
    ClientHandle tx;
    std::uint64_t told = 0;
  };
  std::vector<Awaiting> awaiting_stream;
  // Each phone's newest screen, by phone id ("" for a page that has not
  // registered): the display takes the newest of the phones still here.
  std::map<std::string, PhoneScreen> screens;
  std::uint64_t screens_told = 0;
  // The size last asked of the virtual display for a phone (the size it
  // shows may differ): a screen that asks it again restarts nothing.
  std::optional<DisplaySize> vd_asked;
  // The display is to be brought to the newest phone's screen, and the task
  // that does it is under way.
  bool follow_due = false;
  bool following = false;
  // The display server (X, or the Wayland session) does not answer; the
  // stream waits for it.
  bool display_lost = false;
};

// The three user switches as settings.json holds them.
struct Switches {
  bool show_cursor = true;
  bool pen_pressure = true;
  bool high_fps = false;
};
// The switches from settings.json; the defaults when it is missing or unreadable.
// Blocking (reads the file).
Switches read_switches();

// What the hub reaches outside itself and tests replace: the encoder probe
// (blocking on first use) and the pointer injection.
struct Seams {
  std::function<bool()> h264_available;
  std::function<void(const input::ScreenRect&, const input::PointerSample&)> inject;
  static Seams real();
};

// What the server start-up builds the hub from.
struct HubParts {
  rt::Executor ex;  // where the hub starts capture sessions and its own tasks
  ext::Extensions ext;
  vdisplay::macos_backend::VDisplayHandle vd;
  capture::Capture capture;
  std::shared_ptr<setup::Setup> setup;
  std::shared_ptr<rtc::Rtc> rtc;  // none: no peer is ever made
  Switches switches;
  std::uint32_t fps = 60;  // --vd-fps
  Seams seams = Seams::real();
  // Where pointer samples are injected, one after another; none: on the task
  // that handles them (tests of the hub's own logic).
  std::shared_ptr<input::Injector> injector;
};

// A page's role on its connection.
enum class Role { None, Host, Mobile };

// What a dispatch sees of its connection; dispatch may change role and id.
struct Conn {
  ClientHandle tx;
  Role role = Role::None;
  std::optional<std::string> phone_id;
  bool loopback = false;  // the peer is this machine
  std::uint64_t unknown_types = 0;  // messages of a type the hub does not know
};

// The newest of the screens; none when there is none.
const PhoneScreen* newest_screen(const std::map<std::string, PhoneScreen>& screens);
// The display for a phone's screen: its long side across, or down when rotated.
DisplaySize display_size(std::int32_t phone_w, std::int32_t phone_h, bool rotated);

// What a capture restart does to the virtual display before capture starts again.
enum class Resize {
  ToPhone,  // sized to the newest phone's screen, and followed from then on (nothing restarts when that is
            // the size the display has: the phones that asked are only answered)
  Rotate,   // the same with landscape and portrait swapped (undone when it fails)
  Again,    // sized again as it is (a new frame rate), when it follows the phone
  Keep,     // not resized: capture moves to where the display now is
  Lost,     // the display server went away: capture stops, the phones are told, until it is found
  Found,    // it answers again: the stream that ran comes back (its virtual display made anew)
};
// What a restart did: nothing when `restarted` is false.
struct Restarted {
  std::optional<std::size_t> display;  // where capture runs now (none: stopped)
  DisplaySize size;                    // the size that took effect, when resized to the phone
  bool rotated = false;
  bool restarted = false;
};

// The outcome of a display lookup that only tries the virtual display's lock.
struct DisplayLookup {
  bool busy = false;
  std::optional<std::size_t> index;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  explicit Hub(HubParts parts);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const rt::Executor ex;
  const ext::Extensions ext;
  const vdisplay::macos_backend::VDisplayHandle vd;
  capture::Capture capture;
  const std::shared_ptr<setup::Setup> setup;
  const std::shared_ptr<rtc::Rtc> rtc;
  rt::AsyncLocked<HubState> state;
  rt::AsyncMutex capture_lock;
  // One switch change (save, then state) at a time, so state and file agree.
  rt::AsyncMutex switch_lock;
  // The press not released yet and the phone that made it ("" for a page that
  // has not registered); changed only by pointer work, in the order it is
  // injected (shared with the jobs queued on the injector).
  struct Held {
    std::mutex mu;
    std::optional<std::pair<input::ScreenRect, input::PointerSample>> value;
    std::string owner;
  };
  const std::shared_ptr<Held> held = std::make_shared<Held>();
  const std::uint32_t base_fps;
  std::atomic<std::uint32_t> current_fps;
  const Seams seams;
  const std::shared_ptr<input::Injector> injector;
  // Connections whose session (reader and writer included) has not ended yet.
  rt::Counter live_connections;
  // How many phones are registered, sent whenever `clients` changes (under the
  // state lock): the timers that only serve phones wait on it.
  rt::Watch<std::size_t> phone_count{0};

  // Registry and sending.
  rt::Task<void> send_to_mobiles(rt::Json value, std::optional<std::string> target = std::nullopt);
  rt::Task<void> send_to_host(rt::Json value);
  // The same for a message already written.
  rt::Task<void> send_text_to_mobiles(std::shared_ptr<const std::string> text,
                                      std::optional<std::string> target = std::nullopt);
  rt::Task<void> send_text_to_host(std::shared_ptr<const std::string> text);
  // The program is quitting: each phone hears so, then its connection is
  // closed after what was queued for it. Returns once every phone has gone
  // and a capture restart under way has ended (none begins after), or after
  // `limit`.
  rt::Task<void> tell_quit(std::chrono::milliseconds limit);
  // Set by tell_quit: while the program gives the desktop back, nothing here
  // looks at the display or starts capture again.
  std::atomic<bool> quitting{false};
  rt::Task<vdisplay::macos_backend::VDisplayStatus> vd_status();
  rt::Task<void> broadcast_vd_status();
  // capture::h264::available without blocking an io thread.
  rt::Task<bool> webrtc_available();

  // Messages of one connection ("/ws"), read from a text of `bytes`; returns
  // when the message is handled.
  rt::Task<void> dispatch(Conn& conn, rt::Json msg, std::size_t bytes = 0);
  // Undoes what the connection's registration put into the hub.
  rt::Task<void> on_disconnect(Conn& conn);

  // The extension relay: the task that drains the extension-to-hub channel,
  // handling one message completely before the next; it ends when the
  // channel closes or the hub is gone.
  static rt::Task<void> start_extensions(std::weak_ptr<Hub> hub, ext::HubReceiver rx);
  // `bytes`: the length of the line it was read from.
  rt::Task<void> on_extension_message(const std::string& id, const rt::Json& msg, std::size_t bytes = 0);
  // An extension's process ended (however): what it left pressed is let go
  // of; when it ended by itself the pages load the extension list again.
  rt::Task<void> on_extension_ended(const std::string& id, bool by_itself);

  // Pointers: the sample's rectangle lookup, its injection and the held press
  // are one job on the injector, so the held press always matches what the
  // desktop has seen. `owner` is the phone that sent the sample. When a phone
  // goes, `release_held` queues the release (never dropped) of a press it made:
  // one phone leaving never ends another's stroke.
  rt::Task<void> handle_pointer(rt::Json msg, std::string owner = {});
  void release_held(std::string owner = {});

  // Capture and virtual-display driving.
  rt::Task<std::uint32_t> wanted_fps();
  // The same from what it depends on.
  std::uint32_t wanted_fps(bool high_fps, double phone_hz, bool webrtc) const;
  rt::Task<rt::Result<std::pair<std::int32_t, std::int32_t>>> apply_vd(std::int32_t width, std::int32_t height);
  // The one way capture restarts: under `capture_lock` and then the state
  // lock it decides from the state what to do, then stops capture, resizes
  // the display as `resize` says, waits for it to settle, finds it, starts
  // capture on it and tells the phones ("stream-ready"). `reason` goes into
  // the log. An error: the display could not be sized to the phone (capture
  // stays stopped), or no phone told its screen for a rotation.
  rt::Task<rt::Result<Restarted>> restart_capture(std::string reason, Resize resize);
  rt::Task<void> reapply_capture(std::string reason);
  // Brings the display to the newest phone's screen, as often as that
  // changes, one restart at a time; ends when nothing more is due.
  static rt::Task<void> follow_phones(std::weak_ptr<Hub> hub);
  rt::Task<rt::Json> set_high_fps(bool on);
  // Locks the virtual display (waiting) and asks for the display to capture.
  rt::Task<std::size_t> find_capture_index();
  // Tries the virtual display's lock and asks for its current index.
  rt::Task<DisplayLookup> lookup_display();

  // The capture API: start on `index` at the base rate (the display actually
  // being captured is returned and recorded), and stop.
  rt::Task<std::size_t> start_capture(std::size_t index);
  rt::Task<void> stop_capture();
  // Landscape and portrait swapped: {"height", "ok": true, "rotated", "width"}
  // or {"error", "ok": false}.
  rt::Task<rt::Json> toggle_rotate();

  // Switches and the state API.
  rt::Task<rt::Json> set_show_cursor(bool on);
  rt::Task<rt::Json> set_pen_pressure(bool on);
  rt::Task<rt::Json> state_json();
  rt::Task<void> set_panel_view(std::optional<std::string> ext_id);

 private:
  // The handlers of the page messages, by type.
  rt::Task<void> on_register_host(Conn& conn, rt::Json&& msg, std::size_t bytes);
  rt::Task<void> on_register_mobile(Conn& conn, rt::Json&& msg, std::size_t bytes);
  rt::Task<void> on_device_info(Conn& conn, rt::Json&& msg, std::size_t bytes);
  rt::Task<void> on_webrtc_offer(Conn& conn, rt::Json&& msg, std::size_t bytes);
  rt::Task<void> on_ext(Conn& conn, rt::Json&& msg, std::size_t bytes);
  rt::Task<void> on_pointer(Conn& conn, rt::Json&& msg, std::size_t bytes);

  rt::Task<void> register_host(Conn& conn);
  rt::Task<void> register_mobile(Conn& conn);
  rt::Task<void> device_info(Conn& conn, protocol::DeviceInfo info);
  rt::Task<void> webrtc_offer(Conn& conn, protocol::WebrtcOffer offer);
  rt::Task<void> undo_registration(Conn& conn);
  // Marks the display as due to follow the phones (under the state lock) and
  // starts the task that does it when it is not under way.
  void follow_soon(HubState& st);
  // Drops what the connection told of its screen; the display follows the
  // phones that remain when it was the newest.
  void forget_screen(HubState& st, const Conn& conn);
  // The part of a restart for a display server that is gone: capture stops
  // and the phones hear why (only those who asked, when it had stopped already).
  rt::Task<rt::Result<Restarted>> stop_for_lost_display(std::string reason, Resize resize, std::uint64_t told);
  // The virtual display made again from nothing at `size` (a display server
  // that came back has none of it).
  rt::Task<void> remake_vd(DisplaySize size);
  void run_input(std::function<void()> job, bool always);
};

// One phone's WebRTC answer and the data channel it feeds.
rt::Task<void> answer_task(std::string phone_id, std::string sdp, std::shared_ptr<rtc::Rtc> rtc,
                           rt::Sender<rt::Json> data_channel, ClientHandle reply_to);
rt::Task<void> data_channel_task(rt::Receiver<rt::Json> messages, std::weak_ptr<Hub> hub, std::string phone_id);

// The virtual display sized at `fps`, falling back to 60; the size its
// status shows afterwards and the rate that took effect. Blocking; the caller
// holds the virtual display's lock.
struct AppliedSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t fps = 0;
};
rt::Result<AppliedSize> applied_size(vdisplay::macos_backend::VDisplay& vd, std::int32_t width, std::int32_t height,
                                     std::uint32_t fps);

// A "pointer" message as a sample; nothing for a missing or unknown phase.
std::optional<input::PointerSample> parse_pointer(const rt::Json& msg);

}  // namespace hub
