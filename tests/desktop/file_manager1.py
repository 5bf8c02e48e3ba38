#!/usr/bin/python3
"""A file manager on the session bus that only records: it owns
org.freedesktop.FileManager1 and appends every ShowItems call to a file.

Usage: file_manager1.py RECORD_FILE READY_FILE   (READY_FILE is made once the name is owned)
"""
import sys

from gi.repository import Gio, GLib

record, ready = sys.argv[1], sys.argv[2]
XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>
"""


def on_call(conn, sender, path, iface, method, params, invocation):
    uris, startup = params.unpack()
    with open(record, "a", encoding="utf-8") as f:
        f.write(method + " " + " ".join(uris) + "\n")
    invocation.return_value(None)


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/org/freedesktop/FileManager1", info.interfaces[0], on_call, None, None)


def on_name(conn, name):
    open(ready, "w").close()


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: sys.exit(1))
GLib.MainLoop().run()
