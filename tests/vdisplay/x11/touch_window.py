#!/usr/bin/python3
# An X11 window for the touch and pen tests of the virtual display: a GTK
# window without decorations, moved onto the monitor at X,Y of WxH and
# maximised there by the window manager, that prints what reaches it, one
# event a line, in root coordinates: "ready X Y W H" (its place once
# maximised), "press N X Y", "motion X Y" (only while a button is down: a
# stroke), "release N X Y".
#
#   touch_window.py X Y W H
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

x, y, w, h = (int(v) for v in sys.argv[1:5])


def say(line):
    print(line, flush=True)


win = Gtk.Window(title="touch")
win.set_decorated(False)
area = Gtk.DrawingArea()
area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK |
                Gdk.EventMask.BUTTON_MOTION_MASK)
win.add(area)
area.connect("button-press-event",
             lambda _w, e: e.type == Gdk.EventType.BUTTON_PRESS and say(f"press {e.button} {int(e.x_root)} {int(e.y_root)}"))
area.connect("button-release-event", lambda _w, e: say(f"release {e.button} {int(e.x_root)} {int(e.y_root)}"))
area.connect("motion-notify-event", lambda _w, e: say(f"motion {int(e.x_root)} {int(e.y_root)}"))

state = {"ready": False}


def on_map(_w, _e):
    # Placed by the window manager: now onto the monitor, as a user drags it.
    win.move(x + 10, y + 10)
    return False


def on_configure(_w, _e):
    gdk = win.get_window()
    if gdk is None:
        return False
    ox, oy = gdk.get_origin()[1:]
    aw, ah = win.get_allocated_width(), win.get_allocated_height()
    if x <= ox < x + w and y <= oy < y + h and not win.is_maximized():
        win.maximize()
    if not state["ready"] and win.is_maximized() and (ox, oy) == (x, y) and (aw, ah) == (w, h):
        state["ready"] = True
        say(f"ready {ox} {oy} {aw} {ah}")
    return False


win.set_default_size(400, 300)
win.connect("map-event", on_map)
win.connect("configure-event", on_configure)
win.connect("size-allocate", lambda *_: on_configure(None, None))
win.show_all()
Gtk.main()
