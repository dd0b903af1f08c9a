#!/usr/bin/python3
# A Wayland client for the GNOME-Wayland tests: a GTK window, fullscreen on the
# monitor at X,Y of WxH, filled with one colour, that prints what reaches it,
# one event a line: "ready", "motion X Y" (also where the pointer enters), "press N X Y", "release N X Y",
# "scroll up|down|left|right", "key NAME CODEPOINT", and with "keyups" after the
# colour "keyup NAME" as a key goes up.
#
#   GDK_BACKEND=wayland gnome_client.py X Y W H RRGGBB [keyups]
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, w, h = (int(v) for v in sys.argv[1:5])
colour = sys.argv[5]
keyups = sys.argv[6:7] == ["keyups"]


def say(line):
    print(line, flush=True)


win = Gtk.Window()
area = Gtk.DrawingArea()
area.set_can_focus(True)
area.add_events(Gdk.EventMask.POINTER_MOTION_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK | Gdk.EventMask.BUTTON_PRESS_MASK |
                Gdk.EventMask.BUTTON_RELEASE_MASK | Gdk.EventMask.SCROLL_MASK |
                Gdk.EventMask.SMOOTH_SCROLL_MASK | Gdk.EventMask.KEY_PRESS_MASK |
                Gdk.EventMask.KEY_RELEASE_MASK)
win.add(area)


css = Gtk.CssProvider()
css.load_from_data(f"* {{ background-color: #{colour}; }}".encode())
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                         Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)


def motion(_w, e):
    say(f"motion {int(e.x)} {int(e.y)}")


def press(_w, e):
    if e.type == Gdk.EventType.BUTTON_PRESS:
        say(f"press {e.button} {int(e.x)} {int(e.y)}")


def release(_w, e):
    say(f"release {e.button} {int(e.x)} {int(e.y)}")


def scroll(_w, e):
    names = {Gdk.ScrollDirection.UP: "up", Gdk.ScrollDirection.DOWN: "down",
             Gdk.ScrollDirection.LEFT: "left", Gdk.ScrollDirection.RIGHT: "right"}
    if e.direction in names:
        say(f"scroll {names[e.direction]}")
    elif e.direction == Gdk.ScrollDirection.SMOOTH:
        ok, dx, dy = e.get_scroll_deltas()
        if dy < 0:
            say("scroll up")
        elif dy > 0:
            say("scroll down")
        elif dx < 0:
            say("scroll left")
        elif dx > 0:
            say("scroll right")


def key(_w, e):
    say(f"key {Gdk.keyval_name(e.keyval)} {Gdk.keyval_to_unicode(e.keyval)}")
    return True


def keyup(_w, e):
    say(f"keyup {Gdk.keyval_name(e.keyval)}")
    return True


area.connect("motion-notify-event", motion)
area.connect("enter-notify-event", motion)  # the pointer's first place on the window
area.connect("button-press-event", press)
area.connect("button-release-event", release)
area.connect("scroll-event", scroll)
area.connect("key-press-event", key)
if keyups:
    area.connect("key-release-event", keyup)

display = Gdk.Display.get_default()


def place():
    for i in range(display.get_n_monitors()):
        g = display.get_monitor(i).get_geometry()
        if (g.x, g.y, g.width, g.height) == (x, y, w, h):
            win.fullscreen_on_monitor(win.get_screen(), i)
            return i
    return None


if place() is None:
    say(f"no monitor at {x},{y} {w}x{h}")
    sys.exit(2)
win.show_all()
area.grab_focus()
shown = [False]


def on_configure(_w, e):
    if not shown[0] and e.width == w and e.height == h:
        shown[0] = True
        # One more frame so the colour is on screen before "ready".
        GLib.timeout_add(300, lambda: say("ready") or False)
    return False


win.connect("configure-event", on_configure)
Gtk.main()
