#!/usr/bin/env python3
"""A desktop notification service (org.freedesktop.Notifications) for the tests, on the session bus
it finds (the private one of scripts/with-test-services.sh). It prints "notifications: ready" once
the name is owned, then one line per notification:
    notify: {"id": 1, "app_name": "Kelvora", "replaces_id": 0, "app_icon": "...", "summary": "...",
             "body": "...", "actions": ["id", "label", ...], "hints": {...}, "expire_timeout": -1}
Lines on its standard input play the user:
    invoke ID ACTION     the user chose ACTION on notification ID (ActionInvoked, then closed)
    close ID             the user dismissed notification ID (NotificationClosed, reason 2)
With --silent it takes the name but never answers Notify, as a hung service would."""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def plain(value):
    """A dbus value as plain JSON-able Python."""
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


class Service(dbus.service.Object):
    def __init__(self, bus, silent):
        super().__init__(bus, PATH)
        self.silent = silent
        self.next_id = 1
        self.held = []

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "fail"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout,
               reply=None, fail=None):
        if self.silent:
            self.held.append((reply, fail))
            print(f"notify-held: {summary}", flush=True)
            return
        number = int(replaces_id) or self.next_id
        if number == self.next_id:
            self.next_id += 1
        print("notify: " + json.dumps({
            "id": number, "app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
            "summary": str(summary), "body": str(body), "actions": plain(actions), "hints": plain(hints),
            "expire_timeout": int(expire_timeout)}), flush=True)
        reply(dbus.UInt32(number))

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("kelvora-test-notifications", "kelvora", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, number):
        self.NotificationClosed(number, 3)

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, number, action):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, number, reason):
        pass


def main():
    silent = "--silent" in sys.argv[1:]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Service(bus, silent)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            # Input closed (or never given): the service goes on until it is ended.
            return False
        words = line.split()
        if len(words) == 3 and words[0] == "invoke":
            service.ActionInvoked(dbus.UInt32(int(words[1])), words[2])
            service.NotificationClosed(dbus.UInt32(int(words[1])), dbus.UInt32(2))
        elif len(words) == 2 and words[0] == "close":
            service.NotificationClosed(dbus.UInt32(int(words[1])), dbus.UInt32(2))
        print(f"done: {line.strip()}", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    print("notifications: ready", flush=True)
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    del name
    return 0


if __name__ == "__main__":
    sys.exit(main())
