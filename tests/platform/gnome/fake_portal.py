#!/usr/bin/python3
# A stand-in for the desktop portal's RemoteDesktop and ScreenCast interfaces,
# for the tests of the portal path: it owns org.freedesktop.portal.Desktop on
# the bus it is started on, grants every request at once (or refuses it with
# --refuse), and serves the sessions through the real compositor on the bus
# named by MUTTER_BUS, as the real portal does. Every call goes to LOG as one
# JSON line {"method": ..., "options": {...}}.
#
#   DBUS_SESSION_BUS_ADDRESS=<portal bus> MUTTER_BUS=<compositor bus> fake_portal.py LOG [--refuse]
import json
import os
import socket
import sys

import gi
from gi.repository import Gio, GLib

LOG = sys.argv[1]
REFUSE = "--refuse" in sys.argv
NODE = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableSourceTypes" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_NODE = """
<node><interface name="org.freedesktop.portal.Session"><method name="Close"/></interface></node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
mutter = Gio.DBusConnection.new_for_address_sync(
    os.environ["MUTTER_BUS"],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
sessions = {}  # portal session path -> {"rd": mutter rd path, "streams": {node: stream path}}
counter = [0]


def log(method, options):
    with open(LOG, "a") as f:
        f.write(json.dumps({"method": method, "options": options}) + "\n")


def unpack(v):
    return {k: v[k] for k in v.keys()} if v is not None else {}


def mcall(dest, path, iface, method, args, rtype=None):
    return mutter.call_sync(dest, path, iface, method, args, GLib.VariantType(rtype) if rtype else None,
                            Gio.DBusCallFlags.NONE, 5000, None)


def respond(sender, token, code, results):
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)

    def emit():
        bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                        GLib.Variant("(ua{sv})", (code, results)))
        return False
    GLib.timeout_add(20, emit)
    return path


def start_session(path, sender):
    rd = mcall("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
               "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, "(o)")[0]
    sid = mcall("org.gnome.Mutter.RemoteDesktop", rd, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.gnome.Mutter.RemoteDesktop.Session", "SessionId")), "(v)")[0]
    sc = mcall("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
               "CreateSession", GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", sid)},)),
               "(o)")[0]
    st = mcall("org.gnome.Mutter.ScreenCast", sc, "org.gnome.Mutter.ScreenCast.Session", "RecordVirtual",
               GLib.Variant("(a{sv})", ({"cursor-mode": GLib.Variant("u", 1)},)), "(o)")[0]
    node = []
    ctx = GLib.MainContext.default()
    sub = mutter.signal_subscribe(None, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", st, None,
                                  Gio.DBusSignalFlags.NONE, lambda *a: node.append(a[5][0]))
    mcall("org.gnome.Mutter.RemoteDesktop", rd, "org.gnome.Mutter.RemoteDesktop.Session", "Start", None)
    for _ in range(500):
        if node:
            break
        ctx.iteration(False)
        GLib.usleep(10000)
    mutter.signal_unsubscribe(sub)
    sessions[path] = {"rd": rd, "streams": {node[0]: st}}
    return node[0]


def forward(session, method, sig, args):
    s = sessions[session]
    mcall("org.gnome.Mutter.RemoteDesktop", s["rd"], "org.gnome.Mutter.RemoteDesktop.Session", method,
          GLib.Variant(sig, args))


def on_call(conn, sender, path, iface, method, params, inv):
    p = params.unpack()
    if method == "CreateSession":
        opts = p[0]
        log(method, opts)
        spath = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), opts.get("session_handle_token", "s"))
        bus.register_object(spath, Gio.DBusNodeInfo.new_for_xml(SESSION_NODE).interfaces[0],
                            lambda *a: (log("Close", {}), a[-1].return_value(None)), None, None)
        inv.return_value(GLib.Variant("(o)", (respond(sender, opts["handle_token"], 0,
                                                      {"session_handle": GLib.Variant("s", spath)}),)))
    elif method in ("SelectDevices", "SelectSources"):
        log(method, p[1])
        inv.return_value(GLib.Variant("(o)", (respond(sender, p[1]["handle_token"], 0, {}),)))
    elif method == "Start":
        log(method, p[2])
        if REFUSE:
            inv.return_value(GLib.Variant("(o)", (respond(sender, p[2]["handle_token"], 1, {}),)))
            return
        node = start_session(p[0], sender)
        counter[0] += 1
        results = {
            "devices": GLib.Variant("u", 3),
            "streams": GLib.Variant("a(ua{sv})", [(node, {"source_type": GLib.Variant("u", 4)})]),
            "restore_token": GLib.Variant("s", "restore-%d" % counter[0]),
        }
        inv.return_value(GLib.Variant("(o)", (respond(sender, p[2]["handle_token"], 0, results),)))
    elif method == "OpenPipeWireRemote":
        log(method, p[1])
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
        fds = Gio.UnixFDList.new()
        fds.append(sock.fileno())
        sock.close()
        inv.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
    elif method.startswith("Notify"):
        log(method, {"args": list(p[2:])})
        s = sessions.get(p[0])
        if s is None:
            inv.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", "no such session")
            return
        if method == "NotifyPointerMotionAbsolute":
            forward(p[0], method, "(sdd)", (s["streams"][p[2]], p[3], p[4]))
        elif method == "NotifyPointerMotion":
            forward(p[0], "NotifyPointerMotionRelative", "(dd)", (p[2], p[3]))
        elif method == "NotifyPointerButton":
            forward(p[0], method, "(ib)", (p[2], p[3] == 1))
        elif method == "NotifyPointerAxisDiscrete":
            forward(p[0], method, "(ui)", (p[2], p[3]))
        elif method == "NotifyKeyboardKeycode":
            forward(p[0], method, "(ub)", (p[2], p[3] == 1))
        elif method == "NotifyKeyboardKeysym":
            forward(p[0], method, "(ub)", (p[2], p[3] == 1))
        inv.return_value(None)
    else:
        inv.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(conn, sender, path, iface, prop):
    return GLib.Variant("u", {"version": 2, "AvailableDeviceTypes": 3, "AvailableSourceTypes": 5}[prop])


info = Gio.DBusNodeInfo.new_for_xml(NODE)
for i in info.interfaces:
    bus.register_object("/org/freedesktop/portal/desktop", i, on_call, on_get, None)


def owned(*_):
    print("ready", flush=True)


Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, owned, None)
GLib.MainLoop().run()
