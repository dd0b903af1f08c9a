#!/usr/bin/python3
# The glass-to-glass benchmark's painter on GNOME on Wayland (painter.cpp is
# the X11 one, with the same lines): a GTK window fullscreen on the monitor at
# X,Y of WxH. A line "x y n" on stdin paints n in binary as a row of blocks
# (white = 1, black = 0, lowest bit leftmost) at the window's top left with the
# inverted row below it, and once the frame is drawn and committed to the
# compositor the line "n <CLOCK_REALTIME ms>" goes to stdout. "T x y w h"
# answers "T <ms>" (the window is already a desktop's weight of plain grey).
#
#   GDK_BACKEND=wayland painter_wayland.py X Y W H [--bits 10] [--block 32]
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, w, h = (int(v) for v in sys.argv[1:5])
bits = int(sys.argv[sys.argv.index("--bits") + 1]) if "--bits" in sys.argv else 10
block = int(sys.argv[sys.argv.index("--block") + 1]) if "--block" in sys.argv else 32
state = {"n": 0, "pending": None}

win = Gtk.Window()
area = Gtk.DrawingArea()
win.add(area)
css = Gtk.CssProvider()
css.load_from_data(b"* { background-color: #808080; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)


def blocks():
    # Blocks as child widgets would be slow; a drawing area's CSS nodes can't
    # paint rectangles, so the bits are drawn with plain GTK render calls.
    return [(state["n"] >> b) & 1 for b in range(bits)]


def draw(widget, cr):
    ctx = widget.get_style_context()
    for b, bit in enumerate(blocks()):
        for row, on in ((0, bit), (1, 1 - bit)):
            ctx.save()
            ctx.add_class("on" if on else "off")
            Gtk.render_background(ctx, cr, b * block, row * block, block, block)
            ctx.restore()
    return False


marks = Gtk.CssProvider()
marks.load_from_data(b".on { background-color: #ffffff; } .off { background-color: #000000; }")
area.get_style_context().add_provider(marks, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION + 1)
area.connect("draw", draw)


def after_paint(_clock):
    if state["pending"] is not None:
        print(f"{state['pending']} {time.clock_gettime(time.CLOCK_REALTIME) * 1000:.3f}", flush=True)
        state["pending"] = None


def on_line(source, _cond):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    parts = line.split()
    if parts and parts[0] == "T":
        print(f"T {time.clock_gettime(time.CLOCK_REALTIME) * 1000:.3f}", flush=True)
    elif len(parts) == 3:
        state["n"] = int(parts[2])
        state["pending"] = state["n"]
        area.queue_draw_area(0, 0, bits * block, 2 * block)
    return True


display = Gdk.Display.get_default()
for i in range(display.get_n_monitors()):
    g = display.get_monitor(i).get_geometry()
    if (g.x, g.y, g.width, g.height) == (x, y, w, h):
        win.fullscreen_on_monitor(win.get_screen(), i)
        break
else:
    print(f"no monitor at {x},{y} {w}x{h}", file=sys.stderr)
    sys.exit(2)
win.show_all()


def ready(_w, e):
    if e.width == w and e.height == h and not getattr(win, "said", False):
        win.said = True
        win.get_window().get_frame_clock().connect("after-paint", after_paint)
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP,
                          lambda *_: on_line(sys.stdin, None))
        print("ready", flush=True)
    return False


win.connect("configure-event", ready)
Gtk.main()
