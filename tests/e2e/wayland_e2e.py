"""End-to-end flows of the desktop app as a native Wayland client, under a real headless compositor:
sway (scripts/with-sway.sh), KWin (scripts/with-kwin.sh) or GNOME Shell (scripts/with-gnome.sh), each
with scripts/with-test-services.sh inside or around it:

    wayland_e2e.py BUILD_DIR windows

The same rig as the X11 flows (local service, tray watcher, WebKitWebDriver), with the compositor's
own view of the windows instead of an X window manager's: sway's tree (swaymsg), a KWin script run
through KWin's scripting interface, GNOME Shell's Eval (opened to the test by a test-only extension,
tests/e2e/gnome). Keyboard and mouse input is written as kernel input events into a named pipe the
app reads as its input device (KELVORA_INPUT_DEVICES). The compositor is recognised by what its
script exports."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import traceback

import dbus

from kelvora_e2e import check, newest_sessions
from rig import Failure, Rig, wait_for

EV_SYN, EV_REL, REL_X, REL_Y = 0, 2, 0, 1


class Desktop:
    """What a compositor tells and does for the test. windows() is {title: (visible, focused,
    urgent)} of the app's windows the compositor shows or keeps."""

    name = ""
    # Whether the desktop has its own notification service (else the rig's test service runs).
    own_notifications = False

    def prepare(self, rig):
        """Before the app starts."""

    def cleanup(self):
        """At the rig's end."""

    def windows(self):
        raise NotImplementedError

    def close(self, title):
        """The compositor's close request to the window `title` (what its close button sends)."""
        raise NotImplementedError

    def screenshot(self, path):
        """A PNG of the whole output, as the compositor composed it."""
        raise NotImplementedError

    def refuse_focus(self, title):
        """Makes the compositor keep the focus away from windows called `title`; False where it
        cannot be told so."""
        return False

    def notifications(self):
        """The notifications the desktop's own service shows, as the rig's service reports them."""
        return []


class Sway(Desktop):
    name = "wayland"  # the pictures' names predate the other compositors

    def windows(self):
        out = subprocess.run(["swaymsg", "-t", "get_tree", "-r"], capture_output=True, text=True, check=True)
        found = {}

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                found[node.get("name") or ""] = (bool(node.get("visible")), bool(node.get("focused")),
                                                 bool(node.get("urgent")))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(json.loads(out.stdout))
        return found

    def close(self, title):
        subprocess.run(["swaymsg", f'[title="^{title}$"] kill'], check=True, capture_output=True)

    def screenshot(self, path):
        subprocess.run(["grim", path], check=True)

    def refuse_focus(self, title):
        # sway's no_focus plays focus-stealing prevention.
        subprocess.run(["swaymsg", f'no_focus [title="^{title}$"]'], check=True, capture_output=True)
        return True


class KWin(Desktop):
    """KWin answers through scripts it runs (loaded over org.kde.kwin.Scripting); a script's print()
    lands in KWin's output (KELVORA_KWIN_LOG), marked so that each answer is found."""

    name = "kwin"

    def __init__(self, work, build_dir):
        self.work = work
        self.log = os.environ["KELVORA_KWIN_LOG"]
        self.count = 0
        # KWin lets a program take screenshots when an installed desktop entry names its executable
        # and lists the interface: the app, and this test for its own pictures. KWin misses an entry
        # written just before a program's first capture: written first thing.
        self.programs = {"kelvora-e2e": os.path.join(build_dir, "src", "app", "kelvora"),
                         "kelvora-e2e-pictures": os.path.join(work, "kelvora-e2e-pictures")}
        shutil.copy(os.path.realpath(sys.executable), self.programs["kelvora-e2e-pictures"])
        entries = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
        os.makedirs(entries, exist_ok=True)
        for name, program in self.programs.items():
            with open(os.path.join(entries, name + ".desktop"), "w") as f:
                f.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={program}\nNoDisplay=true\n"
                        "X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n")
        self.written = time.monotonic()
        self.bus = dbus.SessionBus()

    def prepare(self, rig):
        time.sleep(max(0.0, 2 - (time.monotonic() - self.written)))

    def script(self, body):
        """Runs `body` once as a KWin script, MARKER standing for its mark; returns the text it printed
        after the mark."""
        self.count += 1
        marker = f"E2E-{os.getpid()}-{self.count}"
        path = os.path.join(self.work, f"kwin-{self.count}.js")
        with open(path, "w") as f:
            f.write(body.replace("MARKER", marker))
        scripting = self.bus.get_object("org.kde.KWin", "/Scripting")
        scripting.loadScript(path, marker, dbus_interface="org.kde.kwin.Scripting", signature="ss")
        try:
            scripting.start(dbus_interface="org.kde.kwin.Scripting")  # runs the scripts loaded, not running

            def printed():
                with open(self.log, errors="replace") as f:
                    for line in f:
                        if marker + " " in line:
                            return line.split(marker + " ", 1)[1].rstrip("\n")
                return None

            return wait_for(printed, 10, "the KWin script's answer", interval=0.05)
        finally:
            scripting.unloadScript(marker, dbus_interface="org.kde.kwin.Scripting")

    def windows(self):
        answer = self.script("""
            var out = workspace.clientList().filter(function (c) { return c.normalWindow || c.dialog; })
                .map(function (c) {
                    return [c.caption, !c.minimized, c === workspace.activeClient, c.demandsAttention];
                });
            print("MARKER " + JSON.stringify(out));
        """)
        return {title: (visible, focused, urgent) for title, visible, focused, urgent in json.loads(answer)}

    def close(self, title):
        self.script(f"""
            workspace.clientList().forEach(function (c) {{
                if (c.caption === {json.dumps(title)}) c.closeWindow();
            }});
            print("MARKER done");
        """)

    def screenshot(self, path):
        """Through org.kde.KWin.ScreenShot2, by a copy of this Python under a name of its own (KWin
        authorises by the executable's path, and Debian's python3.11 has a desktop entry of its own
        without the key)."""
        subprocess.run([self.programs["kelvora-e2e-pictures"], os.path.abspath(__file__), "--kwin-picture", path],
                       check=True, timeout=30)


def kwin_picture(path):
    """Saves KWin's picture of the active screen as a PNG: the pixels come through a pipe as Qt's
    32-bit ARGB."""
    import gi

    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib

    bus = dbus.SessionBus()

    def capture():
        read_end, write_end = os.pipe()
        try:
            meta = bus.get_object("org.kde.KWin", "/org/kde/KWin/ScreenShot2").CaptureActiveScreen(
                {"include-cursor": False, "native-resolution": True}, dbus.types.UnixFd(write_end),
                dbus_interface="org.kde.KWin.ScreenShot2")
            return meta, read_end
        except dbus.DBusException:
            os.close(read_end)
            raise
        finally:
            os.close(write_end)

    meta, read_end = wait_for(capture, 10, "KWin's screenshot")
    chunks = []
    while True:
        chunk = os.read(read_end, 1 << 20)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    data = bytearray(b"".join(chunks))
    width, height, stride = int(meta["width"]), int(meta["height"]), int(meta["stride"])
    data[0::4], data[2::4] = data[2::4], data[0::4]  # B G R A in memory -> R G B A
    GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(data)), GdkPixbuf.Colorspace.RGB, True, 8,
                                    width, height, stride).savev(path, "png", [], [])


class Gnome(Desktop):
    """GNOME Shell answers through Eval and takes pictures through its own screenshot interface, both
    open to any caller in unsafe mode (the test-only extension in tests/e2e/gnome turns it on)."""

    name = "gnome"
    own_notifications = True

    def __init__(self, work):
        self.bus = dbus.SessionBus()
        self.shell = self.bus.get_object("org.gnome.Shell", "/org/gnome/Shell")
        # GNOME Shell runs as another user when the test runs as root: a folder it may write in.
        self.pictures = tempfile.mkdtemp(prefix="kelvora-e2e-gnome-pictures-")
        os.chmod(self.pictures, 0o777)

    def cleanup(self):
        shutil.rmtree(self.pictures, ignore_errors=True)

    def eval(self, code):
        ok, out = self.shell.Eval(code, dbus_interface="org.gnome.Shell")
        if not ok:
            raise Failure(f"GNOME Shell did not evaluate the test's code ({out!r}): is the test-only "
                          "extension (unsafe mode) enabled?")
        return json.loads(out) if out else None

    def prepare(self, rig):
        # Unsafe mode is on; the Shell's notice about it is taken off the pictures.
        self.eval("imports.ui.main.messageTray.getSources().forEach(s => s.destroy()), true")

    def windows(self):
        found = self.eval("""
            global.get_window_actors().map(a => a.meta_window).filter(w => !w.is_override_redirect())
                .map(w => [w.get_title(), w.showing_on_its_workspace() && !w.minimized, w.has_focus(),
                           w.urgent || w.demands_attention])
        """)
        return {title: (visible, focused, urgent) for title, visible, focused, urgent in found}

    def close(self, title):
        self.eval(f"""
            global.get_window_actors().map(a => a.meta_window).filter(w => w.get_title() === {json.dumps(title)})
                .forEach(w => w.delete(global.get_current_time())), true
        """)

    def screenshot(self, path):
        shot = os.path.join(self.pictures, os.path.basename(path))
        ok, _ = self.bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot").Screenshot(
            False, False, shot, dbus_interface="org.gnome.Shell.Screenshot")
        check(bool(ok), "GNOME Shell took the picture")
        subprocess.run(["cp", shot, path], check=True)

    def press(self, label):
        """Presses the button `label` of a modal dialog GNOME Shell shows (its access question);
        returns whether there was one."""
        found = self.eval(f"""
            (() => {{
                const buttons = [];
                const walk = actor => {{
                    if (actor instanceof imports.gi.St.Button) buttons.push(actor);
                    actor.get_children().forEach(walk);
                }};
                walk(imports.ui.main.layoutManager.modalDialogGroup);
                const button = buttons.find(b => b.label === {json.dumps(label)});
                if (button) button.emit('clicked', 1);
                return buttons.map(b => b.label);
            }})()
        """)
        if found:
            print(f"e2e: GNOME Shell's dialog offers {found}")
        return label in found

    def notifications(self):
        return self.eval("""
            imports.ui.main.messageTray.getSources().flatMap(s => s.notifications)
                .map(n => ({summary: n.title, body: n.bannerBodyText}))
        """)


def desktop_of_session(work, build_dir):
    if os.environ.get("SWAYSOCK"):
        return Sway()
    if os.environ.get("KELVORA_KWIN_LOG"):
        return KWin(work, build_dir)
    if os.environ.get("KELVORA_GNOME_HOME"):
        return Gnome(work)
    raise Failure("no compositor of scripts/with-sway.sh, with-kwin.sh or with-gnome.sh around the test")


class WaylandRig(Rig):
    """The rig under a compositor that is already there; windows as the compositor sees them."""

    def __init__(self, build_dir, name):
        super().__init__(build_dir, name)
        # One input device: a pipe this rig keeps open for writing, so the app never sees it end.
        devices = os.path.join(self.work, "input")
        os.makedirs(devices)
        os.mkfifo(os.path.join(devices, "event0"))
        self.input = os.open(os.path.join(devices, "event0"), os.O_RDWR | os.O_NONBLOCK)
        os.environ["KELVORA_INPUT_DEVICES"] = devices
        os.environ["GDK_BACKEND"] = "wayland"
        self.desktop = desktop_of_session(self.work, build_dir)

    def _start_window_manager(self):
        pass

    def close(self):
        super().close()
        os.close(self.input)
        self.desktop.cleanup()

    def windows(self):
        return self.desktop.windows()

    def visible_windows(self, title):
        window = self.windows().get(title)
        return [title] if window and window[0] else []

    def focused(self):
        return next((t for t, (_, focused, _) in self.windows().items() if focused), None)

    def desktop_notifications(self):
        return self.desktop.notifications() if self.desktop.own_notifications else self.notifications()

    def nudge(self):
        """Pointer motion from the input device, there and back."""
        for dx, dy in ((40, 30), (-40, -30)):
            now = time.time()
            sec, usec = int(now), int((now % 1) * 1e6)
            events = [(EV_REL, REL_X, dx), (EV_REL, REL_Y, dy), (EV_SYN, 0, 0)]
            os.write(self.input, b"".join(struct.pack("llHHi", sec, usec, t, c, v) for t, c, v in events))
            time.sleep(0.2)

    def picture(self, name):
        """A PNG of the whole output, named after the compositor; copied to KELVORA_SCREENSHOT_DIR
        when that is set."""
        name = f"{self.desktop.name}-{name}"
        path = os.path.join(self.work, name + ".png")
        self.desktop.screenshot(path)
        target = os.environ.get("KELVORA_SCREENSHOT_DIR")
        if target:
            os.makedirs(target, exist_ok=True)
            subprocess.run(["cp", path, os.path.join(target, name + ".png")], check=True)
        return path


def portal_calls(monitor_log):
    """The parent windows of the screenshot portal calls dbus-monitor saw, in order."""
    parents, expect = [], False
    with open(monitor_log, errors="replace") as f:
        for line in f:
            if "interface=org.freedesktop.portal.Screenshot; member=Screenshot" in line:
                expect = True
            elif expect and line.strip().startswith('string "'):
                # dbus-monitor prints the text between quotes as it is (GNOME's handles hold quotes and
                # backslashes too): the first quote to the last.
                text = line.rstrip("\n")
                parents.append(text[text.index('"') + 1:text.rindex('"')])
                expect = False
    return parents


def in_front_or_announced(rig, item, title, what):
    """The window `title` shown and either given the focus, or (where the compositor refuses a window
    that asks for the focus without the user's input) left behind with the tray item asking for
    attention. Returns whether it got the focus."""
    wait_for(lambda: rig.visible_windows(title), 10, f"the {what} shown")
    try:
        wait_for(lambda: rig.focused() == title, 5, f"the {what} in front")
        return True
    except Failure:
        print(f"e2e: {rig.desktop.name} kept the focus away from the {what}; the fallback must say it waits")
        return False


def check_idle_fallback(rig, item):
    """An idle window left behind: the tray item asks for attention and a notification says that the
    window waits."""
    note = wait_for(lambda: [n for n in rig.desktop_notifications() if n.get("summary", "").startswith("You were idle")],
                    10, "the notification that the idle window waits")[0]
    check("The idle window is waiting for your answer." in note["body"], f"the notification: {note}")
    wait_for(lambda: str(item.prop("Status")) == "NeedsAttention", 5, "the tray item asking for attention")
    check("waiting for your answer" in str(item.prop("ToolTip")[3]), "the tooltip says why")


def idle_gap(rig):
    """A running timer, then input, a gap of more than five minutes, input again."""
    rig.switch_to("main")
    rig.driver.execute_script("document.querySelector('.toggle').click()")
    try:
        wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer running")
    except Failure:
        print(f"e2e: permissions now: {rig.invoke('check_permissions')}")
        raise
    rig.nudge()
    check(rig.invoke("automation:pass-time", {"seconds": 301}) == {"ok": None}, "automation:pass-time")
    rig.nudge()


def answer_idle_with_stop(rig):
    rig.switch_to("idle")
    rig.driver.execute_script("document.querySelector('.idle-stop').click()")
    wait_for(lambda: not rig.visible_windows("Idle time alert"), 10, "the idle window hidden after the answer")


def windows(rig):
    """The windows as Wayland clients: the main window shown and focused at start, hidden by the
    compositor's close request and shown again from the tray, the idle window in front after an idle
    gap (and announced where the compositor refuses it the focus), the pending-uploads window on
    Quit. Under GNOME first: "Enable" on screen recording asks the portal with the main window as the
    parent of GNOME's question, the question is answered, and a real frame comes."""
    desktop = rig.desktop
    if not desktop.own_notifications:
        rig.start_notification_service()
    desktop.prepare(rig)
    rig.start_app()
    wait_for(lambda: rig.visible_windows("Kelvora"), 20, "the main window mapped")
    wait_for(lambda: rig.focused() == "Kelvora", 10, "the main window focused")
    rig.sign_in_demo()
    parent = rig.invoke("automation:parent-window")["ok"]
    print(f"e2e: the main window's handle for other programs' dialogs: {parent!r}")

    if isinstance(desktop, Gnome):
        # Screen recording waits for GNOME's one-time question, which "Enable" in the permissions view
        # asks through the portal with the main window (its exported handle) as the question's parent.
        check(parent.startswith("wayland:") and len(parent) > len("wayland:"), f"an exported handle: {parent!r}")
        state = rig.invoke("check_permissions")["ok"]
        check(state["screenRecording"] is False and state["details"]["screenRecording"]["prompts"] is True and
              "GNOME asks once" in state["details"]["screenRecording"]["reason"], f"not asked yet: {state}")
        check(("Start Timer (Permissions Missing)", False) in rig.tray_item().labels(), "the tray says what is missing")
        monitor_log = os.path.join(rig.work, "dbus-monitor.log")
        monitor = rig._spawn(["dbus-monitor", "--session",
                              "type='method_call',interface='org.freedesktop.portal.Screenshot'"], "dbus-monitor.log")
        time.sleep(1)  # the monitor's match is in place
        rig.switch_to("main")
        enable = wait_for(lambda: rig.driver.execute_script("""
            const row = [...document.querySelectorAll('.permission-row')]
                .find(r => r.textContent.includes('Screen Recording'));
            return row && row.querySelector('.permission-enable');"""), 10, "Enable on Screen Recording")
        rig.picture("permissions")
        enable.click()
        wait_for(lambda: portal_calls(monitor_log), 15, "the screenshot portal's call")
        check(portal_calls(monitor_log)[0] == parent, f"the portal asked with the main window as parent: "
                                                      f"{portal_calls(monitor_log)} vs {parent!r}")
        monitor.terminate()
        # GNOME Shell shows the question as its own modal dialog; the user allows.
        time.sleep(1)
        rig.picture("portal-question")
        wait_for(lambda: desktop.press("Allow"), 15, "GNOME's question, answered with Allow")

    permissions = wait_for(lambda: (lambda p: p if p["screenRecording"] else None)(rig.invoke("check_permissions")["ok"]),
                           20, "screenshots through the compositor")
    check(permissions["accessibility"] is True and permissions["details"]["accessibility"]["backend"] == "evdev",
          f"input from the device pipe: {permissions}")
    rig.switch_to("main")
    wait_for(lambda: not rig.css(".permissions-card"), 10, "the main view without the permissions view")
    # The tray menu follows the answers (under GNOME the grant came after the menu was built).
    item = rig.tray_item()
    wait_for(lambda: ("Start Timer", True) in item.labels(), 10, "the tray's Start Timer enabled")
    time.sleep(0.5)
    rig.picture("main")

    # The compositor's close request hides the window; the tray shows it again, in front.
    desktop.close("Kelvora")
    wait_for(lambda: not rig.visible_windows("Kelvora"), 10, "the main window hidden by the close request")
    check(rig.app_pid() is not None, "closing the window does not end the app")
    check(rig.invoke("automation:parent-window") == {"ok": ""}, "a hidden window is nobody's parent")
    item.click("Show Quorvane")
    wait_for(lambda: rig.visible_windows("Kelvora"), 10, "the main window shown from the tray")
    wait_for(lambda: rig.focused() == "Kelvora", 10, "the main window focused again")
    if parent:
        wait_for(lambda: rig.invoke("automation:parent-window")["ok"].startswith("wayland:"), 10,
                 "the window shown again exported anew")

    # An idle gap: the idle window comes to the front, or, where the compositor refuses the focus,
    # stays marked for attention and a notification says it waits.
    idle_gap(rig)
    if in_front_or_announced(rig, item, "Idle time alert", "idle window"):
        time.sleep(0.5)
        rig.picture("idle")
        answer_idle_with_stop(rig)
        check(str(item.prop("Status")) == "Active", "no attention asked for a window that got the focus")
    else:
        check_idle_fallback(rig, item)
        rig.picture("idle-unfocused")
        answer_idle_with_stop(rig)
        wait_for(lambda: str(item.prop("Status")) == "Active", 5, "the request for attention ended")
    (stopped,) = newest_sessions(rig, 1)
    check(stopped[2] == 0, f"the timer stopped: {stopped}")

    # A desktop told to keep the focus where it is: the idle window waits behind, so the tray item
    # asks for attention and a notification says so; the answer ends the request.
    if desktop.refuse_focus("Idle time alert"):
        idle_gap(rig)
        wait_for(lambda: rig.visible_windows("Idle time alert"), 10, "the idle window shown again")
        check_idle_fallback(rig, item)
        check(rig.focused() != "Idle time alert", "the compositor kept the focus elsewhere")
        rig.picture("idle-unfocused")
        answer_idle_with_stop(rig)
        wait_for(lambda: str(item.prop("Status")) == "Active", 5, "the request for attention ended")

    # Quit with queued screenshots: the pending-uploads window is shown in front.
    rig.queue_screenshots(1)
    item.click("Quit")
    wait_for(lambda: rig.visible_windows("Pending Uploads"), 10, "the pending-uploads window")
    wait_for(lambda: rig.focused() == "Pending Uploads", 10, "the pending-uploads window in front")
    rig.switch_to("quit")
    pid = rig.app_pid()
    rig.driver.execute_script("document.querySelector('.quit-upload').click()")
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 40, "the app to end after the upload")


def made_anew(rig):
    """A hidden window lets its Wayland surface go with its page after the grace time; shown again
    from the tray it is made anew: mapped, in front, with a fresh page, and (where the compositor
    exports surfaces) exported anew as the parent of other programs' dialogs."""
    rig.start_app(["--page-grace", "2"])
    wait_for(lambda: rig.visible_windows("Kelvora"), 20, "the main window mapped")
    rig.sign_in_demo()
    exported = rig.invoke("automation:parent-window")["ok"]
    rig.driver.execute_script("window.__e2eOldPage = true")
    rig.desktop.close("Kelvora")
    wait_for(lambda: not rig.visible_windows("Kelvora"), 10, "the main window hidden by the close request")
    wait_for(lambda: 'window "main" let go of its GTK window' in rig.app_output(), 20, "the GTK window let go")
    rig.tray_item().click("Show Quorvane")
    wait_for(lambda: rig.visible_windows("Kelvora"), 10, "the main window made anew")
    wait_for(lambda: rig.focused() == "Kelvora", 10, "the window made anew in front")
    rig.switch_to("main")
    check(rig.driver.execute_script("return window.__e2eOldPage === undefined"), "a fresh page")
    wait_for(lambda: rig.css(".project-row"), 20, "the project list on the fresh page")
    if exported:
        wait_for(lambda: rig.invoke("automation:parent-window")["ok"].startswith("wayland:"), 10,
                 "the window made anew exported anew")
    time.sleep(0.5)
    rig.picture("made-anew")


FLOWS = {"windows": windows, "made_anew": made_anew}


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--kwin-picture":
        kwin_picture(sys.argv[2])
        return 0
    if len(sys.argv) < 3 or sys.argv[2] not in FLOWS:
        print(__doc__)
        return 64
    if not os.environ.get("WAYLAND_DISPLAY"):
        print("wayland_e2e: no WAYLAND_DISPLAY: run inside scripts/with-sway.sh, with-kwin.sh or with-gnome.sh")
        return 64
    os.environ.pop("DISPLAY", None)
    name = sys.argv[2]
    rig = WaylandRig(os.path.abspath(sys.argv[1]), name)
    ok = False
    started = time.monotonic()
    try:
        FLOWS[name](rig)
        ok = True
    except (Exception, Failure):
        traceback.print_exc()
        try:
            rig.picture("failure")
        except Exception:
            pass
        print("---- app output ----")
        print(rig.app_output()[-6000:])
    finally:
        rig.close()
        rig.keep_or_remove(not ok)
    print(f"e2e: wayland {name} ({rig.desktop.name}): {'passed' if ok else 'FAILED'} in "
          f"{time.monotonic() - started:.1f} s", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
