#!/usr/bin/python3
"""A tiny GTK program that offers files for dragging, as a file manager would.

Usage: drag_source.py LOG X Y PATH...  (what happened goes to LOG; the window's
position; the files offered)
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, Gtk  # noqa: E402

log, x, y, paths = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]


def note(what):
    with open(log, "a") as f:
        f.write(what + "\n")


uris = [Gio.File.new_for_path(p).get_uri() for p in paths]

win = Gtk.Window(title="drag source")
win.set_default_size(160, 160)
win.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris(uris))
box.connect("drag-begin", lambda w, ctx: note("begin"))
box.connect("drag-end", lambda w, ctx: note("end"))
win.connect("map-event", lambda w, e: note("mapped"))
win.add(box)
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
