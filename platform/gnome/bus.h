#pragma once
// The session bus as the GNOME-Wayland backend speaks it: method calls with a
// time-out whose failures are values, and waiting for one signal.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/gnome/gio.h"
#include "rt/error.h"

namespace platform::gnome {

inline constexpr int CALL_TIMEOUT_MS = 5000;

// The session bus of this process, opened on first use. Losing it never ends
// the process (GIO's default is to exit).
rt::Result<GDBusConnection*> session_bus();

struct Call {
  const char* dest;
  std::string path;
  const char* iface;
  const char* method;
};

// `args` is a floating or owned tuple (consumed), nullptr for none;
// `reply_type` a tuple type such as "(o)", nullptr to accept any reply.
rt::Result<VariantPtr> call(const Call& c, GVariant* args, const char* reply_type = nullptr,
                            int timeout_ms = CALL_TIMEOUT_MS);

// As call(), with descriptors passed along (portal: OpenPipeWireRemote).
struct FdReply {
  VariantPtr value;
  FdListPtr fds;
};
rt::Result<FdReply> call_with_fds(const Call& c, GVariant* args, const char* reply_type,
                                  int timeout_ms = CALL_TIMEOUT_MS);

// A property of an object, as its variant.
rt::Result<VariantPtr> property(const char* dest, const std::string& path, const char* iface, const char* name);

// Whether a well-known name has an owner on the bus right now.
bool name_has_owner(const char* name);

// Signals of one interface and path, received on a main context of the
// caller's own while it waits: subscribe first, then make the call that
// causes the signal, then wait().
class SignalWait {
 public:
  // `member` nullptr: every signal of the interface.
  SignalWait(GDBusConnection* bus, const char* sender, const char* iface, const char* member, const std::string& path);
  ~SignalWait();
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  // The parameters of the first signal `accept` takes (or of the first
  // signal when `accept` is empty), nothing after `limit`.
  std::optional<VariantPtr> wait(std::chrono::milliseconds limit,
                                 const std::function<bool(const char* member, GVariant* params)>& accept = {});

 private:
  struct Got {
    std::string member;
    VariantPtr params;
  };
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer self);
  GDBusConnection* bus_;
  MainContextPtr ctx_;
  guint id_ = 0;
  std::vector<Got> got_;
};

// "name: message" of a GError, which it frees.
rt::Error gerror(const std::string& what, GError* e);

}  // namespace platform::gnome
