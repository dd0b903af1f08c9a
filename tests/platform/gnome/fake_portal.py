#!/usr/bin/python3
# A stand-in for the desktop portal's RemoteDesktop and ScreenCast interfaces,
# for the tests of the portal path: it owns org.freedesktop.portal.Desktop on
# the bus it is started on, grants every request at once (or refuses it with
# --refuse), and serves the sessions through the real compositor on the bus
# named by MUTTER_BUS, as the real portal does. Every call goes to LOG as one
# JSON line {"method": ..., "options": {...}}.
#
#   DBUS_SESSION_BUS_ADDRESS=<portal bus> MUTTER_BUS=<compositor bus> fake_portal.py LOG [--refuse] [--kde]
#
# By default it answers as GNOME's portal: every source type (7), keyboard and
# pointer (3), ScreenCast 4, RemoteDesktop 2. With --kde it answers as KDE
# Plasma 5.27's (xdg-desktop-portal 1.16 with xdg-desktop-portal-kde, recorded
# on a headless KWin): source types 3 (monitor, window; no virtual), ScreenCast
# version 4, RemoteDesktop version 1 (no persistence), and a monitor stream
# {"size": (w, h), "source_type": 1} for any source type asked. --devices N
# sets AvailableDeviceTypes (KDE's says 7; the front-end under sway, falling
# back to KDE's back-end, says 0). Restore tokens are UUIDs, as the front-end
# makes them; a restored grant keeps its token, as there.
import json
import os
import socket
import sys
import uuid

import gi
from gi.repository import Gio, GLib

LOG = sys.argv[1]
REFUSE = "--refuse" in sys.argv
KDE = "--kde" in sys.argv
DEVICES = int(sys.argv[sys.argv.index("--devices") + 1]) if "--devices" in sys.argv else (7 if KDE else 3)
PROPS = {"version": None, "AvailableDeviceTypes": DEVICES, "AvailableSourceTypes": 3 if KDE else 7,
         "AvailableCursorModes": 7}
VERSIONS = {"org.freedesktop.portal.RemoteDesktop": 1 if KDE else 2, "org.freedesktop.portal.ScreenCast": 4}
MONITOR = ("Meta-0", 1280, 720)  # the compositor's monitor, as the tests start it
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
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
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
# portal session path -> {"rd": mutter rd path or None, "types": source types asked or None,
#                          "persist": persist_mode, "streams": {node: stream path}}
sessions = {}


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


def start_session(path):
    """The session's compositor side: a remote-desktop session where input was
    selected, a screen cast of a virtual or the existing monitor where sources
    were; the node of its stream, or None."""
    sess = sessions[path]
    rd = sid = None
    if sess["devices"]:
        rd = mcall("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                   "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, "(o)")[0]
        sid = mcall("org.gnome.Mutter.RemoteDesktop", rd, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.gnome.Mutter.RemoteDesktop.Session", "SessionId")), "(v)")[0]
    sc = st = None
    node = []
    sub = None
    if sess["types"] is not None:
        opts = {"remote-desktop-session-id": GLib.Variant("s", sid)} if sid else {}
        sc = mcall("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                   "CreateSession", GLib.Variant("(a{sv})", (opts,)), "(o)")[0]
        cursor = {"cursor-mode": GLib.Variant("u", 1)}
        if sess["source"] == 4:
            st = mcall("org.gnome.Mutter.ScreenCast", sc, "org.gnome.Mutter.ScreenCast.Session", "RecordVirtual",
                       GLib.Variant("(a{sv})", (cursor,)), "(o)")[0]
        else:
            st = mcall("org.gnome.Mutter.ScreenCast", sc, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                       GLib.Variant("(sa{sv})", (MONITOR[0], cursor)), "(o)")[0]
        sub = mutter.signal_subscribe(None, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", st, None,
                                      Gio.DBusSignalFlags.NONE, lambda *a: node.append(a[5][0]))
    if rd:
        mcall("org.gnome.Mutter.RemoteDesktop", rd, "org.gnome.Mutter.RemoteDesktop.Session", "Start", None)
    elif sc:
        mcall("org.gnome.Mutter.ScreenCast", sc, "org.gnome.Mutter.ScreenCast.Session", "Start", None)
    ctx = GLib.MainContext.default()
    for _ in range(500 if st else 0):
        if node:
            break
        ctx.iteration(False)
        GLib.usleep(10000)
    if sub is not None:
        mutter.signal_unsubscribe(sub)
    sess["rd"] = rd
    sess["streams"] = {node[0]: st} if node else {}
    return node[0] if node else None


def forward(session, method, sig, args):
    s = sessions[session]
    mcall("org.gnome.Mutter.RemoteDesktop", s["rd"], "org.gnome.Mutter.RemoteDesktop.Session", method,
          GLib.Variant(sig, args))


def on_call(conn, sender, path, iface, method, params, inv):
    p = params.unpack()
    if method == "CreateSession":
        opts = p[0]
        log(method, dict(opts, interface=iface))
        spath = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), opts.get("session_handle_token", "s"))
        bus.register_object(spath, Gio.DBusNodeInfo.new_for_xml(SESSION_NODE).interfaces[0],
                            lambda *a: (log("Close", {}), a[-1].return_value(None)), None, None)
        sessions[spath] = {"devices": 0, "types": None, "source": None, "persist": 0, "streams": {},
                           "remote": iface.endswith("RemoteDesktop")}
        inv.return_value(GLib.Variant("(o)", (respond(sender, opts["handle_token"], 0,
                                                      {"session_handle": GLib.Variant("s", spath)}),)))
    elif method in ("SelectDevices", "SelectSources"):
        opts = p[1]
        log(method, opts)
        sess = sessions[p[0]]
        if method == "SelectDevices":
            sess["devices"] = opts.get("types", 3)
            if VERSIONS["org.freedesktop.portal.RemoteDesktop"] >= 2:
                sess["persist"] = opts.get("persist_mode", 0)
                sess["token"] = opts.get("restore_token")
        else:
            # xdg-desktop-portal 1.16 refuses persistence on a remote-desktop session's sources.
            if sess["remote"] and "persist_mode" in opts:
                inv.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument",
                                      "Remote desktop sessions cannot persist")
                return
            sess["types"] = opts.get("types", 1)
            # KDE's back-end streams a monitor whatever type was asked.
            sess["source"] = 1 if KDE else (4 if sess["types"] & 4 else 1)
            if not sess["remote"]:
                sess["persist"] = opts.get("persist_mode", 0)
                sess["token"] = opts.get("restore_token")
        inv.return_value(GLib.Variant("(o)", (respond(sender, opts["handle_token"], 0, {}),)))
    elif method == "Start":
        log(method, p[2])
        if REFUSE:
            inv.return_value(GLib.Variant("(o)", (respond(sender, p[2]["handle_token"], 1, {}),)))
            return
        sess = sessions[p[0]]
        node = start_session(p[0])
        results = {}
        if sess["devices"]:
            results["devices"] = GLib.Variant("u", sess["devices"] & 3)
        if node is not None:
            props = {"source_type": GLib.Variant("u", sess["source"])}
            if sess["source"] == 1:
                props["size"] = GLib.Variant("(ii)", MONITOR[1:])
            results["streams"] = GLib.Variant("a(ua{sv})", [(node, props)])
        if sess["persist"]:
            # A grant restored keeps its token; a new one gets a new UUID.
            results["restore_token"] = GLib.Variant("s", sess.get("token") or str(uuid.uuid4()))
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
        if s is None or not s["rd"]:
            inv.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", "no such session")
            return
        if method == "NotifyPointerMotionAbsolute":
            if p[2] not in s["streams"]:
                inv.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument", "no such stream")
                return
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
    return GLib.Variant("u", VERSIONS[iface] if prop == "version" else PROPS[prop])


info = Gio.DBusNodeInfo.new_for_xml(NODE)
for i in info.interfaces:
    bus.register_object("/org/freedesktop/portal/desktop", i, on_call, on_get, None)


def owned(*_):
    print("ready", flush=True)


Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, owned, None)
GLib.MainLoop().run()
