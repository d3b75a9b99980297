"""End-to-end flows of the desktop app as a native Wayland client, under a headless sway (run inside
scripts/with-test-services.sh and scripts/with-sway.sh):

    wayland_e2e.py BUILD_DIR windows

The same rig as the X11 flows (local service, tray watcher, WebKitWebDriver), with sway's own view of
the windows (swaymsg's tree) instead of an X window manager's, and keyboard and mouse input written
as kernel input events into a named pipe the app reads as its input device (KELVORA_INPUT_DEVICES)."""
import json
import os
import struct
import subprocess
import sys
import time
import traceback

from kelvora_e2e import check, newest_sessions
from rig import Failure, Rig, wait_for

EV_SYN, EV_REL, REL_X, REL_Y = 0, 2, 0, 1


class SwayRig(Rig):
    """The rig under sway: the compositor is already there, windows are read from its tree."""

    def __init__(self, build_dir, name):
        super().__init__(build_dir, name)
        # One input device: a pipe this rig keeps open for writing, so the app never sees it end.
        devices = os.path.join(self.work, "input")
        os.makedirs(devices)
        os.mkfifo(os.path.join(devices, "event0"))
        self.input = os.open(os.path.join(devices, "event0"), os.O_RDWR | os.O_NONBLOCK)
        os.environ["KELVORA_INPUT_DEVICES"] = devices
        os.environ["GDK_BACKEND"] = "wayland"

    def _start_window_manager(self):
        pass

    def close(self):
        super().close()
        os.close(self.input)

    @staticmethod
    def tree():
        out = subprocess.run(["swaymsg", "-t", "get_tree", "-r"], capture_output=True, text=True, check=True)
        return json.loads(out.stdout)

    def windows(self):
        """{title: (visible, focused, urgent, rect)} of every window sway shows, floating or tiled."""
        found = {}

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                found[node.get("name") or ""] = (bool(node.get("visible")), bool(node.get("focused")),
                                                 bool(node.get("urgent")), node.get("rect"))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.tree())
        return found

    def visible_windows(self, title):
        window = self.windows().get(title)
        return [title] if window and window[0] else []

    def focused(self):
        return next((t for t, (_, focused, _, _) in self.windows().items() if focused), None)

    def nudge(self):
        """Pointer motion from the input device, there and back."""
        for dx, dy in ((40, 30), (-40, -30)):
            now = time.time()
            sec, usec = int(now), int((now % 1) * 1e6)
            events = [(EV_REL, REL_X, dx), (EV_REL, REL_Y, dy), (EV_SYN, 0, 0)]
            os.write(self.input, b"".join(struct.pack("llHHi", sec, usec, t, c, v) for t, c, v in events))
            time.sleep(0.2)

    def grim(self, name):
        """A PNG of the whole output, as the compositor composed it."""
        path = os.path.join(self.work, name + ".png")
        subprocess.run(["grim", path], check=True)
        target = os.environ.get("KELVORA_SCREENSHOT_DIR")
        if target:
            os.makedirs(target, exist_ok=True)
            subprocess.run(["cp", path, os.path.join(target, name + ".png")], check=True)
        return path


def windows(rig):
    """The windows as Wayland clients: the main window shown and focused at start, hidden by the
    compositor's close request and shown again from the tray, the idle window in front after an idle
    gap, the pending-uploads window on Quit."""
    rig.start_app()
    wait_for(lambda: rig.visible_windows("Kelvora"), 20, "the main window mapped")
    wait_for(lambda: rig.focused() == "Kelvora", 10, "the main window focused")
    rig.sign_in_demo()
    permissions = rig.invoke("check_permissions")["ok"]
    check(permissions["accessibility"] is True and permissions["details"]["accessibility"]["backend"] == "evdev",
          f"input from the device pipe: {permissions}")
    check(permissions["screenRecording"] is True, f"screenshots through the compositor: {permissions}")
    rig.grim("wayland-main")

    # The compositor's close request hides the window; the tray shows it again, in front.
    item = rig.tray_item()
    subprocess.run(["swaymsg", '[title="^Kelvora$"] kill'], check=True, capture_output=True)
    wait_for(lambda: not rig.visible_windows("Kelvora"), 10, "the main window hidden by the close request")
    check(rig.app_pid() is not None, "closing the window does not end the app")
    item.click("Show Quorvane")
    wait_for(lambda: rig.visible_windows("Kelvora"), 10, "the main window shown from the tray")
    wait_for(lambda: rig.focused() == "Kelvora", 10, "the main window focused again")

    # An idle gap: the idle window comes to the front (or, where the compositor refuses the focus,
    # stays marked for attention and a notification says it waits).
    rig.switch_to("main")
    rig.driver.execute_script("document.querySelector('.toggle').click()")
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer running")
    rig.nudge()
    check(rig.invoke("automation:pass-time", {"seconds": 301}) == {"ok": None}, "automation:pass-time")
    rig.nudge()
    wait_for(lambda: rig.visible_windows("Idle time alert"), 10, "the idle window shown")
    wait_for(lambda: rig.focused() == "Idle time alert", 10, "the idle window in front")
    time.sleep(0.5)
    rig.grim("wayland-idle")
    rig.switch_to("idle")
    rig.driver.execute_script("document.querySelector('.idle-stop').click()")
    wait_for(lambda: not rig.visible_windows("Idle time alert"), 10, "the idle window hidden after the answer")
    (stopped,) = newest_sessions(rig, 1)
    check(stopped[2] == 0, f"the timer stopped: {stopped}")

    # Quit with queued screenshots: the pending-uploads window is shown in front.
    rig.queue_screenshots(1)
    item.click("Quit")
    wait_for(lambda: rig.visible_windows("Pending Uploads"), 10, "the pending-uploads window")
    wait_for(lambda: rig.focused() == "Pending Uploads", 10, "the pending-uploads window in front")
    rig.switch_to("quit")
    pid = rig.app_pid()
    rig.driver.execute_script("document.querySelector('.quit-upload').click()")
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 40, "the app to end after the upload")


FLOWS = {"windows": windows}


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in FLOWS:
        print(__doc__)
        return 64
    if not os.environ.get("WAYLAND_DISPLAY"):
        print("wayland_e2e: no WAYLAND_DISPLAY: run inside scripts/with-sway.sh")
        return 64
    os.environ.pop("DISPLAY", None)
    name = sys.argv[2]
    rig = SwayRig(os.path.abspath(sys.argv[1]), name)
    ok = False
    started = time.monotonic()
    try:
        FLOWS[name](rig)
        ok = True
    except (Exception, Failure):
        traceback.print_exc()
        try:
            rig.grim("failure")
        except Exception:
            pass
        print("---- app output ----")
        print(rig.app_output()[-6000:])
    finally:
        rig.close()
        rig.keep_or_remove(not ok)
    print(f"e2e: wayland {name}: {'passed' if ok else 'FAILED'} in {time.monotonic() - started:.1f} s", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
