#!/usr/bin/python3
# Which file names GTK's own file filter lets through: the first argument is
# the patterns (space separated, as zenity's --file-filter takes them), the
# rest are names; prints each name the filter accepts, one a line.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

patterns, names = sys.argv[1], sys.argv[2:]
f = Gtk.FileFilter()
for p in patterns.split(" "):
    f.add_pattern(p)
for name in names:
    info = Gtk.FileFilterInfo()
    info.contains = Gtk.FileFilterFlags.DISPLAY_NAME | Gtk.FileFilterFlags.FILENAME
    info.display_name = name
    info.filename = name
    if f.filter(info):
        print(name)
