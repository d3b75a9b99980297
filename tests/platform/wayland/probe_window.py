#!/usr/bin/env python3
"""A native Wayland window with a given title and app id, for the front-window tests.

Usage: probe_window.py APP_ID TITLE [RRGGBB]
With a colour the window is full-screen and filled with it. Shows the window, prints "shown" on standard output once it is mapped, and runs until killed or
until standard input closes."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

app_id, title = sys.argv[1], sys.argv[2]
colour = sys.argv[3] if len(sys.argv) > 3 else None
# GTK names the toplevel's app id after the program's name when no GtkApplication owns the window.
GLib.set_prgname(app_id)
window = Gtk.Window(title=title)
window.set_default_size(320, 200)
window.connect("map-event", lambda *_: (print("shown", flush=True), False)[1])
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_HUP | GLib.IO_IN, lambda *_: (Gtk.main_quit(), False)[1])
if colour:
    css = Gtk.CssProvider()
    css.load_from_data(("window { background: #%s; }" % colour).encode())
    Gtk.StyleContext.add_provider_for_screen(window.get_screen(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)
    window.fullscreen()
window.show_all()
Gtk.main()
