#!/usr/bin/python3
# Puts a screen-cast grant into the permission store of the session bus, as
# xdg-desktop-portal 1.16 keeps one after a user allowed a cast "until
# revoked" through KDE's back-end, and prints its restore token: table
# "screencast", id the token (a UUID), permissions {"": ["yes"]} (a program
# outside a sandbox has the empty app id), data ("KDE", 1, <payload>), where
# the payload is the back-end's QDataStream of {"outputs": [<output id>],
# "windows": []} and an output's id is its place on the desktop ("0x0").
#
#   DBUS_SESSION_BUS_ADDRESS=<bus> grant_screencast.py [OUTPUT_ID...]
import struct
import sys
import uuid

from gi.repository import Gio, GLib

# QMetaType ids of Qt 5.
QVARIANTLIST, QSTRING, QSTRINGLIST = 9, 10, 11


def qstring(s):
    b = s.encode("utf-16-be")
    return struct.pack(">I", len(b)) + b


def qvariant(type_id, payload):
    return struct.pack(">Ib", type_id, 0) + payload  # type, not null, value


outputs = sys.argv[1:] or ["0x0"]
entries = [
    ("windows", qvariant(QSTRINGLIST, struct.pack(">I", 0))),
    ("outputs", qvariant(QVARIANTLIST, struct.pack(">I", len(outputs)) +
                         b"".join(qvariant(QSTRING, qstring(o)) for o in outputs))),
]
# A QMap is written with its size, then its entries from the last key to the first.
payload = struct.pack(">I", len(entries)) + b"".join(qstring(k) + v for k, v in entries)
token = str(uuid.uuid4())
data = GLib.Variant("(suv)", ("KDE", 1, GLib.Variant("ay", payload)))
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.call_sync("org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
              "org.freedesktop.impl.portal.PermissionStore", "Set",
              GLib.Variant("(sbsa{sas}v)", ("screencast", True, token, {"": ["yes"]}, data)),
              None, Gio.DBusCallFlags.NONE, 5000, None)
print(token)
