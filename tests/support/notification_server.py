#!/usr/bin/python3
"""A recording org.freedesktop.Notifications server for the notification tests.

usage: notification_server.py RECORD [--silent] [CAPABILITY ...]

Runs on the session bus named by DBUS_SESSION_BUS_ADDRESS, answers
GetCapabilities with the given capabilities, appends every Notify call's
arguments as one JSON line to RECORD, and prints "ready" on standard error once
it owns the name. With --silent it owns the name and answers nothing at all
(each call is appended to RECORD as {"silent": METHOD}).
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, record, caps):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record = record
        self.caps = caps
        self.next_id = 1

    def write(self, entry):
        with open(self.record, "a") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.caps

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        entry = {
            "app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
            "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
            "hints": {str(k): str(v) for k, v in hints.items()}, "expire_timeout": int(expire_timeout),
        }
        self.write(entry)
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "zelto-tests", "1", "1.2")


class SilentServer(Server):
    """Takes every call and never replies: the caller waits for its own deadline."""

    @dbus.service.method(NAME, in_signature="", out_signature="as", async_callbacks=("reply", "error"))
    def GetCapabilities(self, reply, error):
        self.write({"silent": "GetCapabilities"})

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u", async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, reply, error):
        self.write({"silent": "Notify"})


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    args = sys.argv[2:]
    silent = "--silent" in args
    caps = [a for a in args if a != "--silent"]
    server = (SilentServer if silent else Server)(bus, sys.argv[1], caps)
    name = dbus.service.BusName(NAME, bus)
    sys.stderr.write("ready\n")
    sys.stderr.flush()
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
