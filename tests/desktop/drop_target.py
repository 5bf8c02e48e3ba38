#!/usr/bin/python3
"""A tiny GTK program that takes dropped files, as a file manager would, and
writes the URIs it got (one per line) to a file, then "done".

Usage: drop_target.py X Y RECORD_FILE [MOTION_FILE]  (the window's position)
MOTION_FILE, when given, gets a line "over" for every move of a drag of files
over the window, written once the X server has passed the answer to that move
(the drop accepted) on to the drag's source: a release after the line is a drop.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

x, y, record = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
motion = sys.argv[4] if len(sys.argv) > 4 else None


def on_data(widget, context, wx, wy, data, info, time):
    with open(record, "w", encoding="utf-8") as f:
        for uri in data.get_uris() or []:
            f.write(uri + "\n")
        f.write("done\n")


def on_motion(widget, context, wx, wy, time):
    # GTK has answered the move (DestDefaults.MOTION) before this handler
    # runs; a round trip to the X server has it delivered before the line.
    if motion:
        widget.get_display().sync()
        with open(motion, "a", encoding="utf-8") as f:
            f.write("over\n")
    return False


win = Gtk.Window(title="drop target")
win.set_default_size(200, 200)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drop here"))
box.drag_dest_set(Gtk.DestDefaults.ALL, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-received", on_data)
box.connect("drag-motion", on_motion)
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
