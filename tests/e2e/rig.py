"""The test rig of the end-to-end tests: a window manager, the local service, a tray watcher and the
real `kelvora` binary driven through WebKitWebDriver. Every flow gets a fresh rig: its own data
folder, service database and app process. Run inside scripts/with-test-services.sh (X server,
private D-Bus session, unlocked keyring)."""
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import uuid

import dbus
from gi.repository import GLib  # noqa: F401  (python3-gi present: dbus values decode through it)
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

DEMO_EMAIL = "demo@kelvora.test"
DEMO_PASSWORD = "kelvora-demo"
ADMIN_TOKEN = "e2e-admin"


class Failure(AssertionError):
    pass


def wait_for(predicate, timeout=15.0, what="condition", interval=0.1):
    """Polls `predicate` until it returns a true value, which is returned; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except (WebDriverException, dbus.DBusException) as e:  # the page may be re-rendering
            last_error = e
        time.sleep(interval)
    raise Failure(f"timed out waiting for {what}" + (f" (last error: {last_error})" if last_error else ""))


def midday_zone(now=None):
    """A fixed-offset POSIX zone in which the local hour is about 12 at `now` (default: now)."""
    utc_hour = time.gmtime(now).tm_hour
    east = 12 - utc_hour  # hours east of UTC, -11 to 12
    return f"KLV{-east:+d}"  # POSIX counts the offset west of UTC


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Xfce's panel for the real-panel flow: one panel across the top at Debian's default height, holding
# only the status tray (whose plugin is also the session's StatusNotifierWatcher).
PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


class Rig:
    def __init__(self, build_dir, name, watcher=True):
        self.build_dir = build_dir
        self.name = name
        self.work = tempfile.mkdtemp(prefix=f"kelvora-e2e-{name}-")
        self.data_dir = os.path.join(self.work, "data")
        self.app_log = os.path.join(self.work, "app.log")
        self.processes = []
        self.driver = None
        self.origin = None
        # Days and limits follow local time: a zone where it is now about noon keeps the flows that
        # add hours of today's work from straddling midnight, whenever they run. The service and the
        # app share it, so both see the same "today".
        self.zone = midday_zone()
        self._start_window_manager()
        self._start_service()
        if watcher:
            self._start_watcher()

    # ----------------------------------------------------------------------------------------------
    # Services
    # ----------------------------------------------------------------------------------------------
    def _spawn(self, args, log_name, **kwargs):
        log = open(os.path.join(self.work, log_name), "w")
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, **kwargs)
        self.processes.append(process)
        return process

    def _start_window_manager(self):
        self._spawn(["openbox", "--sm-disable"], "openbox.log")
        wait_for(lambda: "openbox" in self._xprop_wm_name(), 10, "the window manager")

    @staticmethod
    def _xprop_wm_name():
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout
        match = re.search(r"window id # (0x[0-9a-f]+)", out)
        if not match:
            return ""
        out = subprocess.run(["xprop", "-id", match.group(1), "_NET_WM_NAME"], capture_output=True, text=True).stdout
        return out.lower()

    def _start_service(self):
        binary = os.path.join(self.build_dir, "devservice", "devservice")
        log = os.path.join(self.work, "devservice.log")
        self._spawn([binary, "--bind", "127.0.0.1", "--port", "0", "--db", os.path.join(self.work, "service.db")],
                    "devservice.log", env={**os.environ, "DEVSERVICE_ADMIN_TOKEN": ADMIN_TOKEN, "TZ": self.zone})

        def listening():
            with open(log) as f:
                match = re.search(r"^devservice: listening on (\S+)", f.read(), re.M)
            return match.group(1) if match else None

        self.origin = wait_for(listening, 15, "the local service")

    def _start_watcher(self):
        self.watcher = self._spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")], "watcher.log")
        wait_for(lambda: "watcher: ready" in self.read("watcher.log"), 10, "the tray watcher")

    def admin(self, method, path, body=None):
        """Calls one of the local service's /admin routes; returns the decoded answer."""
        import json
        import urllib.request

        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.origin + path, data=data, method=method,
                                         headers={"X-Admin-Token": ADMIN_TOKEN, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read() or b"null")

    def requests_to(self, path_start):
        """(method, path, status) of every request the service logged whose path starts so."""
        return [(r["method"], r["path"], r["status"]) for r in self.admin("GET", "/admin/requests")["requests"]
                if r["path"].startswith(path_start)]

    def stop_watcher(self):
        """Takes the tray host off the bus (a desktop without one)."""
        self.watcher.terminate()
        self.watcher.wait(5)
        bus = dbus.SessionBus()
        wait_for(lambda: not bus.name_has_owner("org.kde.StatusNotifierWatcher"), 10, "the tray watcher gone")

    def window_id(self, title):
        """The X window id of the app's window with `title`, shown or not."""
        out = subprocess.run(["xdotool", "search", "--name", f"^{re.escape(title)}$"],
                             capture_output=True, text=True).stdout.split()
        return out[-1] if out else None

    @staticmethod
    def geometry(window):
        """(x, y, width, height) of an X window, its position on the root window."""
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True,
                             text=True).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    @staticmethod
    def iconic(window):
        out = subprocess.run(["xprop", "-id", window, "WM_STATE"], capture_output=True, text=True).stdout
        return "Iconic" in out

    def start_notification_service(self):
        """The test notification service (tests/support/notification_service.py) on the session bus;
        notifications() reads what it was sent, choose() plays the user."""
        log = open(os.path.join(self.work, "notifications.log"), "w")
        self.notification_service = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "notification_service.py")],
            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, text=True)
        self.processes.append(self.notification_service)
        wait_for(lambda: "notifications: ready" in self.read("notifications.log"), 10, "the notification service")

    def notifications(self):
        """Every notification the service got, in order, as dicts (see notification_service.py)."""
        import json

        return [json.loads(line[len("notify: "):]) for line in self.read("notifications.log").splitlines()
                if line.startswith("notify: ")]

    def choose(self, notification_id, action):
        """The user chooses `action` on a notification."""
        self.notification_service.stdin.write(f"invoke {notification_id} {action}\n")
        self.notification_service.stdin.flush()

    def start_panel(self):
        """Xfce's panel with its status tray, configured from PANEL_XML in a settings store of its own
        (xfconfd started here, with its own configuration folder). Returns the panel's geometry
        (x, y, width, height) once its status tray owns the StatusNotifierWatcher name."""
        import glob

        config = os.path.join(self.work, "xdg-config")
        channels = os.path.join(config, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channels)
        with open(os.path.join(channels, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_XML)
        env = dict(os.environ, XDG_CONFIG_HOME=config, XDG_CACHE_HOME=os.path.join(self.work, "xdg-cache"))
        daemons = glob.glob("/usr/lib/*/xfce4/xfconf/xfconfd") + glob.glob("/usr/lib/xfce4/xfconf/xfconfd")
        if not daemons:
            raise Failure("xfconfd not found: install xfce4-panel (scripts/install-deps.sh)")
        bus = dbus.SessionBus()
        self._spawn([daemons[0]], "xfconfd.log", env=env)
        wait_for(lambda: bus.name_has_owner("org.xfce.Xfconf"), 10, "the Xfce settings store")
        self._spawn(["xfce4-panel", "--disable-wm-check"], "panel.log", env=env)
        wait_for(lambda: bus.name_has_owner("org.kde.StatusNotifierWatcher"), 20, "the panel's status tray")

        def geometry():
            ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "xfce4-panel"],
                                 capture_output=True, text=True).stdout.split()
            for window in ids:
                out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True,
                                     text=True).stdout
                values = dict(line.split("=", 1) for line in out.split() if "=" in line)
                if int(values.get("WIDTH", 0)) > 200:
                    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
            return None

        return wait_for(geometry, 20, "the panel's window")

    def read(self, log_name):
        path = os.path.join(self.work, log_name)
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def app_output(self):
        return self.read("app.log")

    # ----------------------------------------------------------------------------------------------
    # The app
    # ----------------------------------------------------------------------------------------------
    def start_app(self, extra_args=(), binary=None):
        """Starts the app (the build's, or `binary`) under WebDriver."""
        options = webdriver.WebKitGTKOptions()
        options.binary_location = binary or os.path.join(self.build_dir, "src", "app", "kelvora")
        options.set_capability("browserName", "kelvora")  # the name the app gives its automation session
        for arg in ["--automation", "--data-dir", self.data_dir, "--origin", self.origin, *extra_args]:
            options.add_argument(arg)
        # The app inherits the driver's environment and writes to its log.
        os.environ["KELVORA_CONSOLE_STDOUT"] = "1"
        os.environ["TZ"] = self.zone
        time.tzset()
        self.driver = webdriver.WebKitGTK(executable_path="WebKitWebDriver", port=free_port(), options=options,
                                          service_log_path=self.app_log)
        self.driver.set_script_timeout(20)
        self.main_handle = self.driver.current_window_handle
        return self.driver

    def app_pid(self):
        out = subprocess.run(["pgrep", "-f", "-x", ".*/src/app/kelvora --automation --data-dir " +
                              re.escape(self.data_dir) + ".*"], capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None

    @staticmethod
    def ui_process(pid):
        """The app's interface process (the windows and their web views), a child of the app's process
        `pid`; None while none runs."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
            except (OSError, ValueError, IndexError):
                continue
            if parent == pid and b"--ui-process" in words:
                return int(entry)
        return None

    @staticmethod
    def engine_mapped(pid):
        """The web engine's libraries (and the app's module holding it) mapped into process `pid`."""
        names = ("libwebkit2gtk-", "libjavascriptcoregtk-", "libkelvora-web.so")
        with open(f"/proc/{pid}/maps") as f:
            paths = {line.split()[-1] for line in f if "/" in line}
        return sorted(p for p in paths if os.path.basename(p).startswith(names))

    @staticmethod
    def gl_driver_mapped(pid):
        """The system's GL driver libraries (Mesa, its LLVM) mapped into process `pid`."""
        with open(f"/proc/{pid}/maps") as f:
            paths = {line.split()[-1] for line in f if "/" in line}
        return sorted(p for p in paths if re.search(r"/(libEGL_mesa|libGLX_mesa|libLLVM|libgallium)[^/]*$|_dri\.so$", p))

    def web_processes(self, pid=None):
        """The web engine's processes (web content, network) the app (or process `pid`) runs now:
        [(pid, name)]."""
        pid = pid or self.app_pid()
        if pid is None:
            return []
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        head, tail = f.read().rsplit(")", 1)
                    children.setdefault(int(tail.split()[1]), []).append((int(entry), head.split("(", 1)[1]))
                except OSError:
                    pass
        out, todo = [], [pid]
        while todo:
            for child, name in children.get(todo.pop(), []):
                todo.append(child)
                if name.startswith("WebKit"):
                    out.append((child, name))
        return out

    def switch_to(self, label):
        """Makes the window with `label` ("main", "idle", "quit") WebDriver's current window."""
        def find():
            for handle in self.driver.window_handles:
                self.driver.switch_to.window(handle)
                if self.driver.execute_script("return window.__kelvora && window.__kelvora.label") == label:
                    return True
            return False

        wait_for(find, 10, f"the window {label}")

    def invoke(self, cmd, args=None):
        """Calls a command through the page's bridge; returns {"ok": value} or {"error": text}."""
        return self.driver.execute_async_script(
            """
            const [cmd, args, done] = arguments;
            const k = window.__kelvora;
            if (!k.__e2eWaiting) {
              // Answers for the test's own ids are taken out before the page's receiver, which the
              // page's bridge may set again at any time.
              const waiting = new Map();
              let inner = k.reply;
              const receiver = (rid, ok, value) => {
                const w = waiting.get(rid);
                if (w) { waiting.delete(rid); w(ok, value); } else if (inner) inner(rid, ok, value);
              };
              Object.defineProperty(k, "reply", { configurable: true, get: () => receiver,
                                                  set: (f) => { if (f !== receiver) inner = f; } });
              k.__e2eWaiting = waiting;
            }
            const id = 900000000 + Math.floor(Math.random() * 100000000);
            k.__e2eWaiting.set(id, (ok, value) => done(ok ? { ok: value } : { error: value }));
            window.webkit.messageHandlers.kelvora.postMessage({ id, cmd, args });
            """, cmd, args or {})

    def text(self):
        return self.driver.execute_script("return document.body.innerText")

    def texts(self, selector):
        """The text content of every element matching `selector`, trimmed."""
        return self.driver.execute_script(
            "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent.trim())", selector)

    def wait_text(self, needle, timeout=15):
        return wait_for(lambda: needle in self.text(), timeout, f"text {needle!r}")

    def css(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def sign_in(self, email=DEMO_EMAIL, password=DEMO_PASSWORD):
        self.switch_to("main")
        self.wait_text("Welcome to Kelvora")
        email_field = self.driver.find_element(By.ID, "signin-email")
        email_field.clear()
        email_field.send_keys(email)
        password_field = self.driver.find_element(By.ID, "signin-password")
        password_field.clear()
        password_field.send_keys(password)
        self.driver.find_element(By.CSS_SELECTOR, ".signin-button").click()

    def sign_in_demo(self):
        self.sign_in()
        wait_for(lambda: self.css(".project-row"), 20, "the project list")

    def sign_in_and_quit(self):
        """Signs in through the interface once (the data folder then holds the user) and ends that
        app, for a start without automation; returns the stored user record."""
        self.start_app()
        self.sign_in_demo()
        user = self.invoke("check_auth")["ok"]
        pid = self.app_pid()
        try:
            self.driver.quit()  # the app hides its windows instead of closing them
        except Exception:
            pass
        self.driver = None
        if pid and os.path.exists(f"/proc/{pid}"):
            os.kill(pid, 15)
            wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 10, "the automated app to end")
        time.sleep(1)
        return user

    def save_page_png(self, path):
        """A PNG of the current window's page through WebDriver."""
        # The views paint on the CPU, and only when something changes; WebDriver's screenshot waits
        # for the next paint, which a still page never makes. A transparent pixel in the corner keeps
        # the page painting until the shot is taken.
        self.driver.execute_script("""
            const dot = document.createElement("div");
            dot.id = "__e2e_paint";
            dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;" +
                                "z-index:2147483647";
            document.body.appendChild(dot);
            let on = false;
            const step = () => {
              if (!dot.isConnected) return;
              on = !on;
              dot.style.background = on ? "rgba(0,0,0,0.004)" : "rgba(0,0,0,0)";
              requestAnimationFrame(step);
            };
            requestAnimationFrame(step);
        """)
        try:
            self.driver.save_screenshot(path)
        finally:
            self.driver.execute_script("document.getElementById('__e2e_paint')?.remove()")

    def screenshot(self, name):
        """Saves a PNG of the current window's page under docs/screenshots/ (when asked to) and the
        work folder."""
        path = os.path.join(self.work, name + ".png")
        self.save_page_png(path)
        target = os.environ.get("KELVORA_SCREENSHOT_DIR")
        if target:
            os.makedirs(target, exist_ok=True)
            shutil.copy(path, os.path.join(target, name + ".png"))
        return path

    def screen_png(self, name):
        """A PNG of the whole X screen (native dialogs included)."""
        import gi

        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk

        Gdk.init([])
        root = Gdk.get_default_root_window()
        pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
        path = os.path.join(self.work, name + ".png")
        pixbuf.savev(path, "png", [], [])
        target = os.environ.get("KELVORA_SCREENSHOT_DIR")
        if target:
            shutil.copy(path, os.path.join(target, name + ".png"))
        return path

    def screen_area(self, x, y, width, height):
        """A part of the X screen as (pixbuf, rows): rows[y][x] is an (r, g, b) tuple."""
        import gi

        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk

        Gdk.init([])
        root = Gdk.get_default_root_window()
        pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
        data, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
        rows = [[tuple(data[r * stride + c * channels:r * stride + c * channels + 3]) for c in range(width)]
                for r in range(height)]
        return pixbuf, rows

    def save_pixbuf(self, pixbuf, name):
        """Saves `pixbuf` as NAME.png in the work folder and, when asked to, docs/screenshots."""
        path = os.path.join(self.work, name + ".png")
        pixbuf.savev(path, "png", [], [])
        target = os.environ.get("KELVORA_SCREENSHOT_DIR")
        if target:
            os.makedirs(target, exist_ok=True)
            shutil.copy(path, os.path.join(target, name + ".png"))
        return path

    # ----------------------------------------------------------------------------------------------
    # X windows
    # ----------------------------------------------------------------------------------------------
    @staticmethod
    def visible_windows(title):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                             capture_output=True, text=True).stdout
        return out.split()

    def wait_visible(self, title, visible=True, timeout=10):
        wait_for(lambda: bool(self.visible_windows(title)) == visible, timeout,
                 f"window {title!r} {'shown' if visible else 'hidden'}")

    # ----------------------------------------------------------------------------------------------
    # The tray item, through the watcher
    # ----------------------------------------------------------------------------------------------
    def tray_item(self):
        bus = dbus.SessionBus()

        def registered():
            watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
            items = watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                                dbus_interface=dbus.PROPERTIES_IFACE)
            # The newest item whose owner is still on the bus (an app that ended leaves its entry).
            live = [str(i) for i in items if bus.name_has_owner(str(i).split("/", 1)[0])]
            return live[-1] if live else None

        entry = wait_for(registered, 15, "the tray item to register")
        service, path = entry.split("/", 1)
        return TrayItem(bus, service, "/" + path)

    # ----------------------------------------------------------------------------------------------
    # The app's database
    # ----------------------------------------------------------------------------------------------
    def db(self):
        return sqlite3.connect(os.path.join(self.data_dir, "auth_v2.db"), timeout=10)

    def add_finished_session(self, project_id, hours):
        """A finished session of today, `hours` long, ending now."""
        now = int(time.time() * 1000)
        with self.db() as db:
            db.execute("INSERT INTO sessions (uuid, project_id, start_time, end_time, is_active, status) "
                       "VALUES (?, ?, ?, ?, 0, 'done')", (str(uuid.uuid4()), project_id, now - int(hours * 3600000), now))

    def queue_screenshots(self, count):
        with self.db() as db:
            columns = [row[1] for row in db.execute("PRAGMA table_info(pending_screenshots)")]
            for _ in range(count):
                values = {
                    "session_uuid": str(uuid.uuid4()),
                    "project_id": "prj-website",
                    "image_data": "UklGRg==",
                    "timestamp": int(time.time() * 1000),
                }
                use = {k: v for k, v in values.items() if k in columns}
                db.execute(f"INSERT INTO pending_screenshots ({','.join(use)}) VALUES ({','.join('?' * len(use))})",
                           list(use.values()))

    # ----------------------------------------------------------------------------------------------
    def close(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        pid = self.app_pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()

    def keep_or_remove(self, failed):
        if failed or os.environ.get("KELVORA_E2E_KEEP"):
            print(f"e2e: logs and screenshots kept in {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)


class TrayItem:
    """The app's StatusNotifierItem and its com.canonical.dbusmenu menu."""

    def __init__(self, bus, service, path):
        self.bus = bus
        self.item = bus.get_object(service, path)
        self.service = service

    def prop(self, name):
        return self.item.Get("org.kde.StatusNotifierItem", name, dbus_interface=dbus.PROPERTIES_IFACE)

    def _menu(self):
        return self.bus.get_object(self.service, str(self.prop("Menu")))

    def items(self):
        """[(id, label, enabled)] of the menu's top level, in order (ids are the dbusmenu ids)."""
        _, layout = self._menu().GetLayout(0, -1, dbus.Array([], signature="s"),
                                           dbus_interface="com.canonical.dbusmenu")
        out = []
        for child in layout[2]:
            number, props = int(child[0]), child[1]
            if props.get("visible", True) is False:
                continue
            label = str(props.get("label", "")).replace("_", "")
            out.append((number, label, bool(props.get("enabled", True))))
        return out

    def labels(self):
        return [(label, enabled) for _, label, enabled in self.items()]

    def open_menu(self):
        """What a panel sends when it opens the menu: AboutToShow of the root, then its "opened" event."""
        menu = self._menu()
        menu.AboutToShow(0, dbus_interface="com.canonical.dbusmenu")
        menu.Event(0, "opened", dbus.String("", variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")

    def click(self, label):
        for number, text, _ in self.items():
            if text == label:
                self._menu().Event(number, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                                   dbus_interface="com.canonical.dbusmenu")
                return
        raise Failure(f"no tray item {label!r} in {self.labels()}")
