#!/usr/bin/python3
# A GTK window with one text entry, for the typing tests: prints "ready" once
# the entry has the keyboard focus, then its whole text as a JSON line after
# every change, and "activate" when Return is pressed in it. A line "clear" on
# its input empties the entry ("cleared").
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


win = Gtk.Window(title="entry")
win.set_default_size(600, 80)
entry = Gtk.Entry()
win.add(entry)
entry.connect("changed", lambda e: say(json.dumps({"text": e.get_text()}, ensure_ascii=False)))
entry.connect("activate", lambda e: say("activate"))
state = {"ready": False}


def focused(*_):
    if not state["ready"] and entry.has_focus() and win.is_active():
        state["ready"] = True
        say("ready")
    return False


win.connect("notify::is-active", focused)
entry.connect("focus-in-event", focused)
def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        return False
    if line.strip() == "clear":
        entry.set_text("")
        say("cleared")
    return True


GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
win.connect("destroy", Gtk.main_quit)
win.show_all()
entry.grab_focus()
Gtk.main()
