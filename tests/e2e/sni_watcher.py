#!/usr/bin/env python3
"""A minimal StatusNotifierWatcher with a registered host, as a desktop's tray provides, for the
end-to-end tests: it owns org.kde.StatusNotifierWatcher on the session bus, accepts item
registrations and answers the watcher's properties. Prints "watcher: ready" once the name is owned
and "watcher: registered SERVICE PATH" for each item."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names either its object path (then the sender is its bus name) or its bus name.
        if service.startswith("/"):
            entry = f"{sender}{service}"
        else:
            entry = f"{service}/StatusNotifierItem"
        if entry not in self.items:
            self.items.append(entry)
        print(f"watcher: registered {entry}", flush=True)
        self.StatusNotifierItemRegistered(entry)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    # A host is "registered" too, so that items show themselves instead of falling back.
    host = dbus.service.BusName("org.kde.StatusNotifierHost-e2e", bus, do_not_queue=True)
    print("watcher: ready", flush=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    del name, host, watcher
    return 0


if __name__ == "__main__":
    sys.exit(main())
