/*
 * Makes blocking method calls on the session bus and collects signals, with failures coming back
 * as return values. Method calls all pass through call_with_fds(), which gets the connection from
 * session_bus() and turns a GError into text with gerror(). SignalWait subscribes in a main
 * context of its own, which is run only from wait() and the destructor, so signals queue up
 * between those calls.
 */
#include "platform/gnome/bus.h"

#include <gio/gunixfdlist.h>

#include <mutex>
#include <thread>

#include "platform/glib.h"

namespace platform::gnome {

// Takes ownership of `e` at once, so it is freed on both ways out, after its message has been
// copied into the result. A null `e` still gives an error.
rt::Error gerror(const std::string& what, GError* e) {
  glib::ErrorPtr owned(e);
  if (e == nullptr) {
    return rt::Error(what + ": failed");
  }
  // Errors sent by a service carry a GDBus prefix with the D-Bus error name; stripping it leaves
  // the service's own message.
  if (g_dbus_error_is_remote_error(e)) {
    g_dbus_error_strip_remote_error(e);
  }
  return rt::Error(what + ": " + e->message);
}

// The pointer is borrowed: the static handle keeps the reference, so callers must not unref it.
// The lock makes checking, opening and replacing one step between threads.
rt::Result<GDBusConnection*> session_bus() {
  static std::mutex mu;
  static ConnectionPtr bus;
  std::lock_guard lk(mu);
  if (bus && !g_dbus_connection_is_closed(bus.get())) {
    return bus.get();
  }
  // GIO's shared connection (GSettings' dconf backend uses it to read the
  // layout) would raise SIGTERM in this process when the bus goes; held for
  // the process, it never does.
  static ConnectionPtr shared;
  if (!shared) {
    // Failure is ignored here: the handle stays empty, and the next opening of a private
    // connection tries again.
    shared.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (shared) {
      g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
    }
  }
  GError* e = nullptr;
  // A private connection of ours, replaced on the next call once closed.
  glib::CharsPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e));
  if (!address) {
    return gerror("the session bus address", e);
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.get(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (c == nullptr) {
    return gerror("connecting to the session bus", e);
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  bus.reset(c);
  return bus.get();
}

rt::Result<VariantPtr> call(const Call& c, GVariant* args, const char* reply_type, int timeout_ms) {
  auto r = call_with_fds(c, args, reply_type, timeout_ms);
  if (!r) {
    return std::move(r).error();
  }
  return std::move(r->value);
}

rt::Result<FdReply> call_with_fds(const Call& c, GVariant* args, const char* reply_type, int timeout_ms) {
  auto bus = session_bus();
  if (!bus) {
    // No call will consume the arguments now, so a floating tuple is sunk and released here
    // instead of leaking.
    if (args != nullptr) {
      g_variant_unref(g_variant_ref_sink(args));
    }
    return std::move(bus).error();
  }
  GError* e = nullptr;
  GUnixFDList* out_fds = nullptr;
  // NO_AUTO_START makes a call to a name without an owner fail instead of launching its service. A
  // reply of another type than `reply_type` also arrives as an error, so callers can unpack by
  // that type.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      *bus, c.dest, c.path.c_str(), c.iface, c.method, args,
      reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms,
      nullptr, &out_fds, nullptr, &e);
  if (reply == nullptr) {
    return gerror(std::string(c.iface) + "." + c.method, e);
  }
  return FdReply{VariantPtr(reply), FdListPtr(out_fds)};
}

rt::Result<VariantPtr> property(const char* dest, const std::string& path, const char* iface, const char* name) {
  auto r = call({dest, path, "org.freedesktop.DBus.Properties", "Get"}, g_variant_new("(ss)", iface, name), "(v)");
  if (!r) {
    return std::move(r).error();
  }
  GVariant* v = nullptr;
  // Unpacking "v" gives a new reference to the inner value, which therefore outlives the reply
  // tuple.
  g_variant_get(r->get(), "(v)", &v);
  return VariantPtr(v);
}

bool name_has_owner(const char* name) {
  auto r = call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner"},
                g_variant_new("(s)", name), "(b)", 2000);
  // A failed or timed-out query counts as no owner.
  if (!r) {
    return false;
  }
  gboolean has = FALSE;
  g_variant_get(r->get(), "(b)", &has);
  return has != FALSE;
}

SignalWait::SignalWait(GDBusConnection* bus, const char* sender, const char* iface, const char* member,
                       const std::string& path)
    : bus_(bus), ctx_(g_main_context_new()) {
  // Signals go to the context that is thread-default when subscribing.
  g_main_context_push_thread_default(ctx_.get());
  // `this` is the callback's user data, so the object must stay at its address until the
  // destructor unsubscribes.
  id_ = g_dbus_connection_signal_subscribe(bus, sender, iface, member, path.c_str(), nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &SignalWait::on_signal, this, nullptr);
  g_main_context_pop_thread_default(ctx_.get());
}

SignalWait::~SignalWait() {
  g_dbus_connection_signal_unsubscribe(bus_, id_);
  // Callbacks already queued on the context are dropped with it.
  while (g_main_context_iteration(ctx_.get(), FALSE)) {
  }
}

void SignalWait::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                           GVariant* params, gpointer self) {
  // Runs inside an iteration of ctx_, on the thread doing it, so got_ needs no lock. GDBus only
  // lends `params`, hence the extra reference.
  static_cast<SignalWait*>(self)->got_.push_back({member, VariantPtr(g_variant_ref(params))});
}

std::optional<VariantPtr> SignalWait::wait(std::chrono::milliseconds limit,
                                           const std::function<bool(const char*, GVariant*)>& accept) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (g_main_context_iteration(ctx_.get(), FALSE)) {
    }
    // Signals are tried in order of arrival. Taking one leaves the others in got_ for the next
    // wait(); if none is accepted, all are discarded below.
    for (auto it = got_.begin(); it != got_.end(); ++it) {
      if (!accept || accept(it->member.c_str(), it->params.get())) {
        // Moved out first, because erase() destroys the element.
        VariantPtr p = std::move(it->params);
        got_.erase(it);
        return p;
      }
    }
    got_.clear();
    // Checked after a full look at the queue, so even a zero limit finds a signal that has already
    // arrived.
    if (std::chrono::steady_clock::now() >= end) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace platform::gnome
