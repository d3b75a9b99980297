#!/usr/bin/env python3
"""End-to-end flows of the desktop app: the real `kelvora` binary in a real web engine, driven
through WebKitWebDriver, its tray item read and clicked over D-Bus, against the local service.

usage: kelvora_e2e.py BUILD_DIR FLOW...      (FLOW: a name below, or "all")
Environment: KELVORA_SCREENSHOT_DIR=DIR saves the PNGs of the views there (docs/screenshots);
KELVORA_E2E_KEEP=1 keeps each flow's logs."""
import os
import re
import signal
import shutil
import subprocess
import sys
import time
import traceback
import uuid

import dbus

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import DEMO_EMAIL, ROOT, Failure, Rig, free_port, wait_for  # noqa: E402

FLOWS = {}


def flow(function):
    FLOWS[function.__name__] = function
    return function


def check(condition, message):
    if not condition:
        raise Failure(message)


def time_text(rig):
    return rig.texts(".time-pill")[0]


# --------------------------------------------------------------------------------------------------
@flow
def sign_in(rig):
    """First start, a wrong password, then the demo account; the version label; sign-out."""
    rig.start_app()
    rig.switch_to("main")
    rig.wait_text("Welcome to Kelvora")
    check(rig.driver.current_url.startswith("app://localhost/"), f"main page at {rig.driver.current_url}")
    email = rig.driver.find_element(By.ID, "signin-email")
    password = rig.driver.find_element(By.ID, "signin-password")
    button = rig.driver.find_element(By.CSS_SELECTOR, ".signin-button")
    check(email.get_attribute("value") == "" and password.get_attribute("value") == "", "fields start empty")
    check(not button.is_enabled(), "Sign In is disabled while the fields are empty")
    email.send_keys(DEMO_EMAIL)
    check(not button.is_enabled(), "Sign In stays disabled without a password")
    rig.wait_text("Version: v3.5.12")
    time.sleep(1)  # the ellipses have moved into place
    rig.screenshot("sign-in")

    # Only a shown window has a page: the idle and pending-uploads windows get theirs when shown.
    wait_for(lambda: 'window "main" loaded its page' in rig.app_output(), 15, "the main window's page")
    time.sleep(1)
    made = re.findall(r'window "(\w+)" got a web view', rig.app_output())
    check(made == ["main"], f"web views made: {made}")
    check(len(rig.driver.window_handles) == 1, f"one page: {rig.driver.window_handles}")

    # A wrong password: the error box, the typed values kept, the fields usable again.
    password.send_keys("wrong-password")
    button.click()
    error = wait_for(lambda: rig.css(".signin-error"), 15, "the error box")[0]
    check(rig.texts(".signin-error")[0] != "", "the error box names the failure")
    check(email.get_attribute("value") == DEMO_EMAIL, "the e-mail stays")
    check(password.is_enabled() and button.is_enabled(), "fields and button are usable again")
    check("Welcome to Kelvora" in rig.text(), "still on the sign-in view")

    # The demo account.
    password.clear()
    password.send_keys("kelvora-demo")
    button.click()
    wait_for(lambda: rig.css(".project-row"), 20, "the project list")
    check("Website Redesign" in rig.text(), "the project list shows the demo projects")
    check(rig.invoke("check_auth")["ok"]["email"] == DEMO_EMAIL, "the core stored the user")

    # Sign-out from the footer.
    rig.driver.find_element(By.CSS_SELECTOR, ".logout-button").click()
    rig.wait_text("Welcome to Kelvora")
    check(rig.invoke("check_auth")["ok"] is None, "the core forgot the user")


@flow
def timer(rig):
    """Project list, search and selection; start, ticking time, stop; the idle and running views; a
    restart asked for while the timer runs comes when it stops."""
    rig.start_app()
    rig.sign_in_demo()
    names = rig.texts(".project-row .project-name")
    check(len(names) >= 4 and "Mobile App" in names and "Research" in names, f"the projects listed: {names}")
    check(names[0] == "Website Redesign", f"the current project comes first: {names}")
    rig.screenshot("main-idle")

    search = rig.driver.find_element(By.CSS_SELECTOR, ".search-field")
    search.send_keys("resea")
    wait_for(lambda: rig.texts(".project-row .project-name") == ["Research"], 5, "the search")
    search.send_keys(Keys.CONTROL, "a")
    search.send_keys(Keys.BACKSPACE)
    wait_for(lambda: len(rig.css(".project-row")) == len(names), 5, "the whole list again")

    # Select "Mobile App": it becomes the current project in the core.
    row = rig.css(".project-row")[names.index("Mobile App")]
    row.click()
    wait_for(lambda: rig.invoke("check_auth")["ok"]["current_project_id"] == "prj-mobile", 10, "the selection")
    wait_for(lambda: "current" in rig.css(".project-row")[rig.texts(".project-row .project-name").index("Mobile App")]
             .get_attribute("class"), 5, "the row marked current")

    # Start: the time ticks; stop: it stays.
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer running")
    first = wait_for(lambda: re.fullmatch(r"\d\d:\d\d:\d\d", time_text(rig)) and time_text(rig), 10, "a time")
    wait_for(lambda: time_text(rig) != first, 5, "the time to tick")
    time.sleep(2)
    rig.screenshot("main-running")

    # A restart asked for (as after an update) while the timer runs waits for it to stop: the app
    # runs on meanwhile, tray item and all.
    pid = rig.app_pid()
    rig.driver.execute_script(
        "window.webkit.messageHandlers.kelvora.postMessage({id: 1e6, cmd: 'app:restart', args: {}})")
    wait_for(lambda: "the restart waits until the timer stops" in rig.app_output(), 10, "the restart put off")
    time.sleep(1)
    check(rig.app_pid() == pid and ("Stop Timer", True) in rig.tray_item().labels(), "the app runs on")
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: "Engine: restarting" in rig.app_output(), 10, "the restart once the timer stopped")

    # The interface process of the program before the restart was waited for: none is left behind,
    # unreaped, under the program that follows.
    def unreaped():
        out = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z" and int(fields[1]) == pid:
                out.append(int(entry))
        return out
    time.sleep(2)
    check(not unreaped(), f"no unreaped child: {unreaped()}")


@flow
def tray(rig):
    """The tray item's menu follows the state; start, stop, show and quit from it."""
    rig.start_app()
    item = rig.tray_item()
    wait_for(lambda: item.labels() == [("Show Quorvane", True), ("Not Logged In", False), ("Login", True),
                                       ("Quit", True)], 10, "the signed-out menu")
    signed_out_icon = bytes(item.prop("IconPixmap")[0][2])
    check(len(item.prop("IconPixmap")) >= 6 and str(item.prop("IconName")) == "", "the icon travels as pixmaps")

    rig.sign_in_demo()
    wait_for(lambda: [l for l, _ in item.labels()] ==
             ["Show Quorvane", f"Logged in as {DEMO_EMAIL}", "Project: Website Redesign", "Start Timer",
              "Stop Timer", "Logout", "Quit"], 10, "the signed-in menu")

    # A disabled item does nothing even when the indicator delivers the click.
    item.click("Stop Timer")
    time.sleep(1)
    check(rig.invoke("get_timer_status")["ok"] is False, "a click on a disabled item does nothing")

    item.click("Start Timer")
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer started from the tray")
    wait_for(lambda: ("Stop Timer", True) in item.labels(), 10, "Stop Timer enabled")
    # The icon shows the running state; the label and the tooltip follow the time every second.
    wait_for(lambda: bytes(item.prop("IconPixmap")[0][2]) != signed_out_icon, 10, "the running icon")
    labels = set()
    wait_for(lambda: labels.add(str(item.prop("XAyatanaLabel"))) or len(labels) >= 2, 10, "the label to tick")
    check(str(item.prop("ToolTip")[3]).startswith("Website Redesign: "), "the tooltip names the project")
    wait_for(lambda: re.fullmatch(r"\d\d:\d\d:\d\d", time_text(rig)), 10, "the main view running")
    item.click("Stop Timer")
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the timer stopped from the tray")

    # Closing the main window hides it; "Show" brings it back.
    rig.wait_visible("Kelvora")
    # A desktop portal's question would be attached to the shown main window: its X window.
    window = rig.window_id("Kelvora")
    check(rig.invoke("automation:parent-window") == {"ok": f"x11:{int(window):x}"},
          f"the main window {int(window):#x} as parent: {rig.invoke('automation:parent-window')}")
    # A close request from the window manager (Alt+F4 in openbox); where the key does not reach it,
    # the page hides its own window.
    subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kelvora$", "windowactivate", "--sync",
                    "key", "--clearmodifiers", "alt+F4"], check=False)
    time.sleep(1)
    if rig.visible_windows("Kelvora"):
        check(rig.invoke("window:hide") == {"ok": None}, "window:hide")
    rig.wait_visible("Kelvora", False)
    check(rig.invoke("automation:parent-window") == {"ok": ""}, "a hidden window is nobody's parent")
    item.click("Show Quorvane")
    rig.wait_visible("Kelvora", True)

    # Quit with an empty queue: the process ends.
    pid = rig.app_pid()
    check(pid is not None, "the app runs")
    item.click("Quit")
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 10, "the app to end")
    check(not dbus.SessionBus().name_has_owner(item.service), "the tray item leaves the bus on exit")


def panel_item_box(rows):
    """The bounding box (left, top, right, bottom) of what is drawn on the panel: the pixels that
    differ from its ground, read for each row at its right end (the panel's shading and borders run
    along whole rows); None on an empty panel."""
    hits = [(x, y) for y, row in enumerate(rows) for x, px in enumerate(row)
            if max(abs(a - b) for a, b in zip(px, row[-3])) > 48]
    if not hits:
        return None
    xs, ys = [x for x, _ in hits], [y for _, y in hits]
    return min(xs), min(ys), max(xs), max(ys)


def green_pixels(rows):
    """How many pixels are clearly green (the running mark)."""
    return sum(1 for row in rows for r, g, b in row if g > 120 and g > r + 50 and g > b + 40)


def panel_menu(rig, item_centre, keys):
    """Opens the item's menu with a click on the panel, then chooses with the keyboard."""
    x, y = item_centre
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)
    time.sleep(1.0)
    subprocess.run(["xdotool", "key", "--delay", "150", *keys], check=True)


@flow
def tray_panel(rig):
    """The tray item on a real panel (Xfce's panel and its status tray): it appears with a square
    state icon in several sizes, a title and a tooltip; its menu opens from a click on the panel and
    starts and stops the timer; running and stopped look different."""
    px, py, pw, ph = rig.start_panel()
    rig.start_app()
    item = rig.tray_item()
    check(str(item.prop("Title")) == "Kelvora", "the item's title")
    sizes = sorted(int(p[0]) for p in item.prop("IconPixmap"))
    check(sizes == [16, 22, 24, 32, 48, 64], f"square pixmaps of every size, got {sizes}")
    check(all(int(p[0]) == int(p[1]) for p in item.prop("IconPixmap")), "square pixmaps")
    wait_for(lambda: str(item.prop("ToolTip")[3]) == "Not Logged In", 10, "the signed-out tooltip")
    check(str(item.prop("ToolTip")[2]) == "Kelvora", "the tooltip's title")

    rig.sign_in_demo()
    wait_for(lambda: ("Start Timer", True) in item.labels(), 10, "the signed-in menu")
    wait_for(lambda: "Website Redesign" in str(item.prop("ToolTip")[3]), 10, "the tooltip naming the project")
    wait_for(lambda: re.fullmatch(r"\d\d:\d\d:\d\d", str(item.prop("XAyatanaLabel"))), 10, "the time label")
    check(str(item.prop("XAyatanaLabelGuide")) == "00:00:00", "a fixed-width label guide")

    box = wait_for(lambda: panel_item_box(rig.screen_area(px, py, pw, ph)[1]), 20, "the item drawn in the panel")
    left, top, right, bottom = box
    check(right - left <= ph and bottom - top <= ph, f"a square item that fits the panel, not a wide picture: {box}")
    check(right - left >= 12, f"an icon the panel draws at a readable size: {box}")
    crop = (px, py, min(pw, right + 40), ph)
    stopped, rows = rig.screen_area(*crop)
    check(green_pixels(rows) == 0, "no running mark while stopped")
    rig.save_pixbuf(stopped, "tray-panel-stopped")

    centre = (px + (left + right) // 2, py + (top + bottom) // 2)
    panel_menu(rig, centre, ["Down", "Down", "Return"])  # Show Quorvane, then Start Timer
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer started from the panel's menu")
    wait_for(lambda: green_pixels(rig.screen_area(*crop)[1]) > 4, 10, "the running mark on the panel")
    wait_for(lambda: str(item.prop("ToolTip")[3]).startswith("Website Redesign: "), 10, "the running tooltip")
    # The panel reads the whole item again (icons and all) each time its tooltip changes. The label
    # follows the seconds; the tooltip tells minutes, so the running seconds cost the panel nothing.
    monitor = subprocess.Popen(["dbus-monitor", "--session", "type='signal',interface='org.kde.StatusNotifierItem'",
                                "type='method_call',member='GetAll'"], stdout=subprocess.PIPE, text=True)
    time.sleep(3.5)
    monitor.terminate()
    seen = monitor.communicate()[0]
    counts = {m: seen.count(f"member={m}") for m in ("XAyatanaNewLabel", "NewToolTip", "GetAll")}
    check(counts["XAyatanaNewLabel"] >= 2 and counts["NewToolTip"] <= 1 and counts["GetAll"] <= 1,
          f"a label a second, the tooltip and the panel's reads at most once a minute: {counts}")
    running, rows = rig.screen_area(*crop)
    rig.save_pixbuf(running, "tray-panel")

    panel_menu(rig, centre, ["Down", "Down", "Return"])  # Show Quorvane, then Stop Timer
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the timer stopped from the panel's menu")
    wait_for(lambda: green_pixels(rig.screen_area(*crop)[1]) == 0, 10, "the running mark gone")


@flow
def tray_notifications(rig):
    """The tray menu follows a project selected in the main view; a start the core refuses from the
    tray, and a limit reached while the main window is hidden, reach the desktop's notification
    service, whose "Open Kelvora" brings the window back."""
    rig.start_notification_service()
    rig.start_app()
    item = rig.tray_item()
    rig.sign_in_demo()
    wait_for(lambda: ("Project: Website Redesign", False) in item.labels(), 10, "the menu naming the project")

    names = rig.texts(".project-row .project-name")
    rig.css(".project-row")[names.index("Research")].click()
    wait_for(lambda: ("Project: Research", False) in item.labels(), 10, "the menu following the selection")

    # Past Research's daily limit (2 hours): Start from the tray is refused on the desktop.
    rig.add_finished_session("prj-research", 2.1)
    item.click("Start Timer")
    shown = wait_for(rig.notifications, 10, "a notification")[-1]
    check(shown["summary"] == "Timer not started", f"the refusal's title: {shown}")
    check(shown["body"] == "Daily limit reached for this project", f"the refusal's text: {shown}")
    check(shown["app_name"] == "Kelvora" and shown["app_icon"] == "ai.brantel.kelvora", f"the app: {shown}")
    check(shown["actions"] == ["show", "Open Kelvora"], f"the action: {shown}")
    check(rig.invoke("get_timer_status")["ok"] is False, "the timer did not start")

    # "Open Kelvora" on the notification shows the hidden main window.
    check(rig.invoke("window:hide") == {"ok": None}, "window:hide")
    rig.wait_visible("Kelvora", False)
    rig.choose(shown["id"], "show")
    rig.wait_visible("Kelvora", True)

    # A limit reached while the main window is hidden: the desktop tells.
    with rig.db() as db:
        db.execute("DELETE FROM sessions WHERE project_id = 'prj-research'")
    rig.add_finished_session("prj-research", 2 - 4 / 3600)
    item.click("Start Timer")
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer started from the tray")
    check(rig.invoke("window:hide") == {"ok": None}, "window:hide")
    count = len(rig.notifications())
    # The warning that 100 % of the limit is reached comes first; the stop's own notice replaces it.
    stopped = wait_for(lambda: [n for n in rig.notifications()[count:] if n["summary"] == "Timer stopped"], 15,
                       "the limit's notification")[-1]
    check(stopped["body"] == "Daily limit reached for this project", f"the limit's notification: {stopped}")
    check(rig.invoke("get_timer_status")["ok"] is False, "the limit stopped the timer")


@flow
def limit_warnings(rig):
    """Tracking towards a daily limit: the desktop's notification service is told once at 80 % (with
    the time left) and once at 100 %, when the timer stops; the limit line turns amber at 80 %. A
    project without a limit is tracked without any warning."""
    rig.start_notification_service()
    rig.start_app()
    rig.sign_in_demo()
    rig.switch_to("main")

    def warnings():
        return [n for n in rig.notifications() if "% of " in n["summary"]]

    # Mobile App has no limit: hours of it warn of nothing.
    names = rig.texts(".project-row .project-name")
    rig.css(".project-row")[names.index("Mobile App")].click()
    rig.add_finished_session("prj-mobile", 7.9)
    check("ok" in rig.invoke("start_timer"), "the timer starts")
    time.sleep(3)
    check(rig.invoke("stop_timer") == {"ok": None}, "the timer stops")
    check(warnings() == [], f"no warning without a limit: {warnings()}")

    # Research's daily limit is 2 hours: 80 % is 96 minutes, three seconds away.
    rig.css(".project-row")[names.index("Research")].click()
    rig.add_finished_session("prj-research", 1.6 - 3 / 3600)
    check(not rig.css(".limit-line.limit-near"), "the limit line is not amber under 80 %")
    check("ok" in rig.invoke("start_timer"), "the timer starts on Research")
    first = wait_for(warnings, 15, "the 80 % warning")
    check(first[0]["summary"] == "80% of today's limit for Research", f"the 80 % warning: {first}")
    check(first[0]["body"] in ("24 min left. The timer stops at the limit.",
                               "23 min left. The timer stops at the limit."), f"its time left: {first}")
    check(first[0]["actions"] == ["show", "Open Kelvora"], f"its action: {first}")
    wait_for(lambda: rig.css(".limit-line.limit-near"), 10, "the limit line amber")
    rig.screenshot("limit-warning")

    # Done elsewhere meanwhile: the limit is five seconds away.
    rig.add_finished_session("prj-research", 0.4 - 10 / 3600)
    done = wait_for(lambda: len(warnings()) >= 2 and warnings(), 20, "the 100 % warning")
    check(done[1]["summary"] == "100% of today's limit for Research", f"the 100 % warning: {done}")
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the limit stopped the timer")
    time.sleep(3)
    check(len(warnings()) == 2, f"each warning once: {warnings()}")


@flow
def foreign_origin(rig):
    """Only the app's own pages reach the bridge; navigation away and new windows are refused."""
    rig.start_app()
    rig.switch_to("main")
    rig.wait_text("Welcome to Kelvora")
    check(rig.invoke("app:version") == {"ok": "3.5.12"}, "the app's page reaches the bridge")
    check(rig.invoke("window:label") == {"ok": "main"}, "window:label")

    # A page cannot emit events, core-internal or not: there is no such command.
    check("error" in rig.invoke("internal:idle_gap_detected", {}), "no command emits internal events")

    foreign = rig.origin + "/v1/health"
    rig.driver.execute_script("window.location.href = arguments[0];", foreign)
    time.sleep(1.5)
    check(rig.driver.current_url.startswith("app://localhost/"), f"navigation refused: {rig.driver.current_url}")
    opened = rig.driver.execute_script("return window.open(arguments[0]) === null;", foreign)
    check(opened, "window.open refused")
    check(len(rig.driver.window_handles) == 1, "no new window")

    # A frame of a foreign origin never loads, so it cannot post to the bridge.
    rig.driver.execute_script("""
        const f = document.createElement('iframe'); f.id = 'foreign'; f.src = arguments[0];
        document.body.appendChild(f);""", rig.origin + "/")
    time.sleep(1.5)
    loaded = rig.driver.execute_script("""
        try { return document.getElementById('foreign').contentWindow.location.href; }
        catch (e) { return 'cross-origin'; }""")
    check(loaded in ("about:blank", ""), f"the foreign frame stayed empty: {loaded}")
    check("navigation of window \"main\" away from the app refused" in rig.app_output(),
          "the refusal is logged")

    # A dropped file (a navigation to file://) is refused the same way.
    rig.driver.execute_script("window.location.href = 'file:///etc/hostname';")
    time.sleep(1)
    check(rig.driver.current_url.startswith("app://localhost/"), "file navigation refused")
    check(rig.invoke("app:version") == {"ok": "3.5.12"}, "the bridge still answers the app")


TICK_RECORDER = """
    const k = window.__kelvora;
    if (!k.__ticks) {
      // Records the time of each "time-update" before the page's own receiver sees it.
      const seen = [];
      let inner = k.event;
      const receiver = (name, payload) => {
        if (name === "time-update") seen.push(payload.time);
        if (inner) inner(name, payload);
      };
      Object.defineProperty(k, "event", { configurable: true, get: () => receiver,
                                          set: (f) => { if (f !== receiver) inner = f; } });
      k.__ticks = seen;
    }
    return k.__ticks;
"""


# Records, in the page, the box of every element whose text, attributes or children changed (its box
# before and after the change), so a paint can be matched with what changed.
CHANGE_RECORDER = """(() => {
  const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
  const last = new WeakMap();
  for (const el of document.querySelectorAll('*')) last.set(el, box(el));
  window.__changedBoxes = [];
  new MutationObserver((records) => {
    for (const m of records) {
      const el = m.type === 'characterData' ? m.target.parentElement : m.target;
      if (!(el instanceof Element)) continue;
      const now = box(el);
      if (last.has(el)) window.__changedBoxes.push(last.get(el));
      window.__changedBoxes.push(now);
      last.set(el, now);
    }
  }).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
  return true;
})()"""


@flow
def paint_per_second(rig):
    """With the main window shown and the timer running, the web engine repaints each second only what
    changed: every painted rectangle on the page's own timeline lies within an element that changed,
    and the running time is among them."""
    from page_timeline import Inspector

    rig.sign_in_and_quit()
    address = f"127.0.0.1:{free_port()}"
    binary = os.path.join(rig.build_dir, "src", "app", "kelvora")
    app = rig._spawn([binary, "--data-dir", rig.data_dir, "--origin", rig.origin], "app.log",
                     env=dict(os.environ, KELVORA_CONSOLE_STDOUT="1", WEBKIT_INSPECTOR_HTTP_SERVER=address))
    item = rig.tray_item()
    wait_for(lambda: ("Start Timer", True) in item.labels(), 30, "the signed-in tray menu")
    wait_for(lambda: 'window "main" loaded its page' in rig.app_output(), 20, "the main window's page")
    item.click("Start Timer")
    wait_for(lambda: ("Stop Timer", True) in item.labels(), 10, "the timer running")
    time.sleep(2)  # the start's own changes (button, list) are drawn

    page = Inspector(address)
    try:
        # Layouts first, undisturbed; then paints, with the changes recorded (reading boxes lays out).
        layout_roots = [data.get("root") for kind, data in page.timeline(6) if kind == "Layout"]
        page.evaluate(CHANGE_RECORDER)
        seconds = 8
        records = page.timeline(seconds)
        changed = page.evaluate("window.__changedBoxes")
        pill = page.evaluate("(() => { const r = document.querySelector('.time-pill').getBoundingClientRect();"
                             " return [r.left, r.top, r.right, r.bottom]; })()")
        viewport = page.evaluate("[window.innerWidth, window.innerHeight]")
    finally:
        page.close()
    check(app.poll() is None, "the app runs on")

    paints = []
    for kind, data in records:
        if kind == "Paint":
            xs, ys = data["clip"][0::2], data["clip"][1::2]
            paints.append((min(xs), min(ys), max(xs), max(ys)))
    area = sum((r - left) * (b - t) for left, t, r, b in paints)
    print(f"paint_per_second: {len(paints)} paints in {seconds} s, {len(layout_roots)} layouts in 6 s; painted "
          f"{area / seconds:.0f} px\u00b2/s of a {viewport[0]}x{viewport[1]} page "
          f"({100.0 * area / seconds / (viewport[0] * viewport[1]):.2f} %)")

    def overlaps(a, b, margin=2.0):
        return a[0] - margin <= b[2] and b[0] <= a[2] + margin and a[1] - margin <= b[3] and b[1] <= a[3] + margin

    def within(outer, box, margin=2.0):
        return (outer[0] - margin <= box[0] and outer[1] - margin <= box[1] and box[2] <= outer[2] + margin
                and box[3] <= outer[3] + margin)

    on_pill = [box for box in paints if overlaps(pill, box)]
    check(len(on_pill) >= seconds - 3, f"the running time is painted each second: {len(on_pill)} of {seconds} s")
    for box in paints:
        # The engine may join nearby dirty rectangles into one: a paint must touch something that
        # changed and lie within the bounds of what it touches.
        touched = [c for c in changed if overlaps(c, box)]
        check(touched, f"a paint of {box} touches nothing that changed")
        bounds = (min(c[0] for c in touched), min(c[1] for c in touched), max(c[2] for c in touched),
                  max(c[3] for c in touched))
        check(within(bounds, box), f"a paint of {box} reaches beyond what changed ({bounds})")
    check(area / seconds < 0.05 * viewport[0] * viewport[1], "the page is not repainted wholesale each second")

    # The pill is contained: the second's layout is its own, not the whole page's.
    boxes = [(min(r[0::2]), min(r[1::2]), max(r[0::2]), max(r[1::2])) for r in layout_roots if r]
    own = [box for box in boxes if within(pill, box)]
    check(len(own) >= len(boxes) / 2, f"the second's layout is the time's alone: {len(own)} of {len(boxes)}")

@flow
def hidden_ticks(rig):
    """A hidden window's page gets no "time-update" each second; shown, it gets the latest at once."""
    rig.start_app()
    rig.sign_in_demo()
    item = rig.tray_item()
    check("ok" in rig.invoke("start_timer"), "the timer starts")
    rig.switch_to("main")
    rig.driver.execute_script(TICK_RECORDER)

    def seen():
        return rig.driver.execute_script("return [...window.__kelvora.__ticks]")

    wait_for(lambda: len(seen()) >= 2, 5, "the shown main window gets the time each second")

    # Hidden (within the time it keeps its page): nothing more arrives (one already on its way may
    # still land).
    check("ok" in rig.invoke("window:hide"), "the main window is hidden")
    rig.wait_visible("Kelvora", False)
    time.sleep(0.5)
    count = len(seen())
    time.sleep(3.5)
    check(len(seen()) == count, f"the hidden window got no time: {count} -> {len(seen())}")

    # Shown, the page is brought up to date with the newest time, then follows each second.
    tray_time = str(item.prop("XAyatanaLabel"))
    check("ok" in rig.invoke("window:show"), "the main window is shown")
    caught_up = wait_for(lambda: seen()[count:], 5, "the withheld time")
    check(caught_up[0] >= tray_time, f"the first time after showing is the newest: {caught_up[0]} < {tray_time}")
    wait_for(lambda: len(seen()) >= count + 3, 6, "the time each second while shown")


@flow
def pages_on_demand(rig):
    """A hidden window lets its page go after the grace time, and with the last page the web engine's
    processes end; shown again it gets a fresh page with the current state, including what happened
    while it had none (a break that ended)."""
    rig.start_app(["--page-grace", "8"])
    rig.sign_in_demo()
    item = rig.tray_item()
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer running")
    check(rig.web_processes(), "the web engine runs while the window is shown")

    # Moved away from where it opened, then (on a break of a minute) to the tray.
    window = wait_for(lambda: rig.window_id("Kelvora"), 10, "the main window")
    subprocess.run(["xdotool", "windowsize", window, "700", "620"], check=False)
    subprocess.run(["xdotool", "windowmove", window, "160", "70"], check=False)
    time.sleep(1.5)
    placed = rig.geometry(window)
    check("ok" in rig.invoke("start_break", {"policyId": "pol-coffee", "durationMinutes": 1,
                                              "targetName": "Coffee"}), "the break")
    started = time.monotonic()
    rig.driver.execute_script("window.__e2eOldPage = true")
    subprocess.run(["wmctrl", "-c", "Kelvora"], check=False)
    rig.wait_visible("Kelvora", False)
    wait_for(lambda: 'window "main" let go of its web view' in rig.app_output(), 20, "the page let go")
    # With its page the window itself goes (its X window, its drawing buffers), only to be made anew.
    check('window "main" let go of its GTK window' in rig.app_output(), "the GTK window let go")
    wait_for(lambda: subprocess.run(["xwininfo", "-id", window], capture_output=True).returncode != 0, 5,
             "the main window's X window gone")
    # Under automation the web context (and its network process) stays for the WebDriver session;
    # the background flow sees the network process end too.
    wait_for(lambda: not [p for p in rig.web_processes() if p[1].startswith("WebKitWebProces")], 20,
             "the web process to end")
    check(rig.driver.window_handles == [], f"no page is left: {rig.driver.window_handles}")

    # The break ends while the window has no page.
    def break_ended():
        with rig.db() as db:
            return db.execute("SELECT COUNT(*) FROM sessions WHERE is_active = 1").fetchone()[0] == 0
    wait_for(break_ended, 90, "the break to end")
    check(time.monotonic() - started >= 55, "the break took its minute")
    item.click("Show Quorvane")
    rig.wait_visible("Kelvora")
    window = rig.visible_windows("Kelvora")[-1]
    again = rig.geometry(window)
    check(again[2:] == placed[2:] and abs(again[0] - placed[0]) <= 2 and abs(again[1] - placed[1]) <= 2,
          f"made anew where it was left: {again} (left {placed})")
    wait_for(lambda: subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                    text=True).stdout.strip() == window, 5, "the window made anew in front")
    rig.switch_to("main")
    check(rig.driver.execute_script("return window.__e2eOldPage === undefined"), "a fresh page")
    offer = wait_for(lambda: rig.texts(".break-over-text"), 10, "the break-over offer")
    check(offer == ["Coffee has ended. Resume tracking Website Redesign?"], f"the offer: {offer}")
    check(rig.web_processes(), "the web engine runs again")

    # Resumed from the fresh page: its time runs.
    rig.driver.find_element(By.CSS_SELECTOR, ".break-over .btn-primary").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer resumed")
    first = wait_for(lambda: re.fullmatch(r"\d\d:\d\d:\d\d", time_text(rig)) and time_text(rig), 10, "a time")
    wait_for(lambda: time_text(rig) != first, 5, "the time to tick")
    check("Website Redesign" in rig.texts(".project-row.current .project-name"), "the current project marked")

    # A break that ends while the hidden window still has its page, which is let go before the window
    # is shown: the next page still offers to resume.
    close_count = rig.app_output().count("let go of its web view")
    subprocess.run(["wmctrl", "-c", "Kelvora"], check=False)
    rig.wait_visible("Kelvora", False)
    check("ok" in rig.invoke("start_break", {"policyId": "pol-stretch", "durationMinutes": 0,
                                              "targetName": "Stretch"}), "a break from the hidden page")
    wait_for(break_ended, 10, "the break to end")
    wait_for(lambda: rig.app_output().count("let go of its web view") > close_count, 20, "the page let go")
    item.click("Show Quorvane")
    rig.wait_visible("Kelvora")
    rig.switch_to("main")
    offer = wait_for(lambda: rig.texts(".break-over-text"), 10, "the break-over offer on the next page")
    check(offer == ["Stretch has ended. Resume tracking Website Redesign?"], f"the offer: {offer}")


@flow
def background(rig):
    """--background (the start at sign-in): the tray item comes up, no window is shown, and neither
    the interface process nor a web engine runs; "Show" in the tray menu brings the main window with
    its page, in the interface process, which ends again once the window was closed and its page let
    go. The app's own process never loads the web engine."""
    binary = os.path.join(rig.build_dir, "src", "app", "kelvora")
    app = rig._spawn([binary, "--background", "--page-grace", "1", "--data-dir", rig.data_dir, "--origin",
                      rig.origin], "app.log", env=dict(os.environ, KELVORA_CONSOLE_STDOUT="1"))
    item = rig.tray_item()
    wait_for(lambda: ("Login", True) in item.labels(), 10, "the signed-out menu")
    wait_for(lambda: "the core and the tray item are up" in rig.app_output(), 10, "the start")
    time.sleep(2)
    check(not rig.visible_windows("Kelvora"), "no window shown")
    check(not rig.web_processes(app.pid), f"no web engine: {rig.web_processes(app.pid)}")
    check("got a web view" not in rig.app_output(), "no page made")
    check(not rig.engine_mapped(app.pid), f"the web engine is not loaded: {rig.engine_mapped(app.pid)}")
    check(rig.ui_process(app.pid) is None, "no interface process")

    item.click("Show Quorvane")
    rig.wait_visible("Kelvora")
    wait_for(lambda: 'window "main" loaded its page' in rig.app_output(), 20, "the main window's page")
    check(rig.web_processes(app.pid), "the web engine runs for the shown window")
    ui = rig.ui_process(app.pid)
    check(ui is not None, "the interface process runs for the shown window")
    mapped = [os.path.basename(p) for p in rig.engine_mapped(ui)]
    check(any(m.startswith("libwebkit2gtk-") for m in mapped) and "libkelvora-web.so" in mapped,
          f"the web engine was loaded for the window: {mapped}")
    check(not rig.engine_mapped(app.pid), f"not in the app's process: {rig.engine_mapped(app.pid)}")
    # Painted on the CPU: neither process loads the GL driver, also when the engine comes long after
    # the start.
    for pid in (app.pid, ui):
        check(not rig.gl_driver_mapped(pid), f"no GL driver in {pid}: {rig.gl_driver_mapped(pid)}")
    time.sleep(1.5)
    rig.screen_png("background-shown")

    # Closed through the window manager: past the grace time the page and every process of the web
    # engine end; shown again, the window gets a new page.
    subprocess.run(["wmctrl", "-c", "Kelvora"], check=True)
    rig.wait_visible("Kelvora", False)
    wait_for(lambda: not rig.web_processes(app.pid) and "gone", 20, "the web engine's processes to end")
    wait_for(lambda: rig.ui_process(app.pid) is None and not os.path.exists(f"/proc/{ui}") and "gone", 10,
             "the interface process to end")
    item.click("Show Quorvane")
    rig.wait_visible("Kelvora")
    wait_for(lambda: rig.app_output().count('window "main" loaded its page') == 2, 20, "a new page")
    check(rig.ui_process(app.pid) not in (None, ui), "a new interface process")
    check(app.poll() is None, "the app runs on")


@flow
def start_shown(rig):
    """A start as a user starts the app (neither automation nor --background): the tray item comes up
    with its menu first, then the main window, shown, focused and drawn with its page. The page is
    made only once the core and the tray item are up and a panel has read the menu (or the wait for
    one has ended), so that the panel's first reading is not held up behind it."""
    binary = os.path.join(rig.build_dir, "src", "app", "kelvora")
    app = rig._spawn([binary, "--data-dir", rig.data_dir, "--origin", rig.origin], "app.log")
    item = rig.tray_item()
    wait_for(lambda: ("Login", True) in item.labels(), 10, "the signed-out menu")
    rig.wait_visible("Kelvora", timeout=20)
    wait_for(lambda: 'window "main" loaded its page' in rig.app_output(), 20, "the main window's page")
    window = rig.window_id("Kelvora")
    wait_for(lambda: subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                    text=True).stdout.strip() == window, 10, "the main window focused")
    x, y, width, height = rig.geometry(window)
    wait_for(lambda: len({px for row in rig.screen_area(x, y, width, height)[1][::4] for px in row[::4]}) >= 24,
             20, "the main window drawn")
    rig.screen_png("start-shown")
    log = rig.app_output()
    made = log.find('window "main" got a web view')
    check(0 <= log.find("the core and the tray item are up") < made, "the page made after the core and the tray")
    waits = [log.find(line) for line in ("a panel read the tray menu", "no panel read the tray menu")]
    check(any(0 <= w < made for w in waits), "the page made after the panel's first reading (or the wait for it)")
    check(app.poll() is None, "the app runs on")


@flow
def quit_ahead(rig):
    """Quit is foreseen: a tray menu opened while screenshots wait for upload and no window has a page
    makes the pending-uploads page ahead (let go after the grace time when Quit does not come); Quit
    then shows the window with its page already there."""
    binary = os.path.join(rig.build_dir, "src", "app", "kelvora")
    app = rig._spawn([binary, "--background", "--page-grace", "2", "--data-dir", rig.data_dir, "--origin",
                      rig.origin], "app.log")
    item = rig.tray_item()
    wait_for(lambda: "the core and the tray item are up" in rig.app_output(), 10, "the start")
    item.open_menu()  # nothing waits for upload: nothing is made
    time.sleep(1.5)
    check("made ahead" not in rig.app_output() and not rig.engine_mapped(app.pid), "no page without uploads")

    rig.queue_screenshots(2)
    item.open_menu()
    wait_for(lambda: 'window "quit" loaded its page' in rig.app_output(), 20, "the page made ahead")
    check('window "quit" has its page made ahead' in rig.app_output(), "made ahead")
    check(not rig.visible_windows("Pending Uploads"), "the window stays hidden")
    # Quit never came: past the grace time the page and the web engine's processes go again.
    wait_for(lambda: 'window "quit" let go of its web view' in rig.app_output(), 20, "the page let go")
    wait_for(lambda: not rig.web_processes(app.pid) and "gone", 20, "the web engine's processes to end")
    wait_for(lambda: rig.ui_process(app.pid) is None and "gone", 10, "the interface process to end")

    item.open_menu()
    wait_for(lambda: rig.app_output().count('window "quit" loaded its page') == 2, 20, "made ahead again")
    item.click("Quit")
    rig.wait_visible("Pending Uploads")
    check(rig.app_output().count('window "quit" loaded its page') == 2, "Quit showed the page made ahead")
    check(app.poll() is None, "the app keeps running")
    time.sleep(0.5)
    rig.screen_png("quit-ahead")


@flow
def files_replaced(rig):
    """An upgrade replaces the program and its web engine module while the app runs in the tray (as a
    package manager does: the old files go, new ones come): the windows still open, from the files
    this run started with."""
    folder = os.path.join(rig.work, "bin")
    os.makedirs(folder)
    binary = os.path.join(folder, "kelvora")
    module = os.path.join(folder, "libkelvora-web.so")
    shutil.copy2(os.path.join(rig.build_dir, "src", "app", "kelvora"), binary)
    shutil.copy2(os.path.join(rig.build_dir, "src", "app", "libkelvora-web.so"), module)
    app = rig._spawn([binary, "--background", "--data-dir", rig.data_dir, "--origin", rig.origin], "app.log")
    item = rig.tray_item()
    wait_for(lambda: "the core and the tray item are up" in rig.app_output(), 10, "the start")
    for path in (binary, module):
        os.unlink(path)
    with open(module, "wb") as f:
        f.write(b"the next version")
    item.click("Show Quorvane")
    rig.wait_visible("Kelvora")
    wait_for(lambda: 'window "main" loaded its page' in rig.app_output(), 20, "the main window's page")
    check("cannot show its windows" not in rig.app_output(), "no complaint")
    check(app.poll() is None, "the app runs on")


@flow
def no_web_engine(rig):
    """Without its web engine module (missing, or not a module at all) the app says once, plainly,
    that its windows cannot be shown, shows none, and runs on in the tray."""
    folder = os.path.join(rig.work, "bin")
    os.makedirs(folder)
    binary = os.path.join(folder, "kelvora")
    shutil.copy2(os.path.join(rig.build_dir, "src", "app", "kelvora"), binary)
    for case, module, why in [("missing", None, "is missing beside"),
                              ("broken", b"not a module", "could not be loaded")]:
        if module is not None:
            with open(os.path.join(folder, "libkelvora-web.so"), "wb") as f:
                f.write(module)
        log = f"app-{case}.log"
        app = rig._spawn([binary, "--background", "--data-dir", rig.data_dir, "--origin", rig.origin], log)
        item = rig.tray_item()
        wait_for(lambda: "the core and the tray item are up" in rig.read(log), 10, f"the start ({case})")
        item.click("Show Quorvane")
        wait_for(lambda: "cannot show its windows" in rig.read(log), 10, f"the message ({case})")
        check(why in rig.read(log), f"the reason ({case}): {rig.read(log)[-600:]}")
        time.sleep(1)
        rig.screen_png(f"no-web-engine-{case}")
        check(not rig.visible_windows("Kelvora"), f"no empty window ({case})")
        item.click("Show Quorvane")
        time.sleep(1)
        check(rig.read(log).count("cannot show its windows") == 1, f"said once ({case})")
        check(app.poll() is None and not rig.engine_mapped(app.pid), f"the app runs on ({case})")
        subprocess.run(["xdotool", "key", "Return"], check=False)
        item.click("Quit")  # the tray menu still works
        wait_for(lambda: app.poll() is not None, 20, f"the app to end from the tray ({case})")


@flow
def limit(rig):
    """A reached daily limit: starting is refused with a message box."""
    rig.start_app()
    rig.sign_in_demo()
    rig.add_finished_session("prj-research", 2.1)  # the daily limit of "Research" is 2 hours
    rig.css(".project-row")[rig.texts(".project-row .project-name").index("Research")].click()
    wait_for(lambda: rig.invoke("check_auth")["ok"]["current_project_id"] == "prj-research", 10, "the selection")
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: "Daily limit reached for this project" in rig.app_output(), 10, "the message box")
    check(re.search(r'Shell: message box ".*": Daily limit reached for this project', rig.app_output()),
          "a message box with the refusal")
    check(rig.invoke("get_timer_status")["ok"] is False, "the timer did not start")
    time.sleep(0.5)
    rig.screen_png("limit-message")
    subprocess.run(["xdotool", "key", "Return"], check=False)


def message_boxes(rig):
    """The texts of the message boxes the app has shown so far."""
    return re.findall(r'Shell: message box ".*?": (.*)', rig.app_output())


@flow
def weekly_limit(rig):
    """A weekly limit reached while tracking: the timer stops with a message naming the project and
    its reset; Play is refused after the stop."""
    rig.start_app()
    rig.sign_in_demo()
    names = rig.texts(".project-row .project-name")
    rig.css(".project-row")[names.index("Customer Support")].click()
    wait_for(lambda: rig.invoke("check_auth")["ok"]["current_project_id"] == "prj-support", 10, "the selection")
    wait_for(lambda: rig.texts(".limit-line span")[0] == "0.00 / 10 hrs", 10, "the weekly limit line")
    # The service's figure for this week as a fetch would bring it late on a long week: six seconds
    # short of the limit of ten hours. (The core's own record of the fetched list, as sign-in stores it.)
    user = rig.invoke("check_auth")["ok"]
    for project in user["projects"]:
        if project["id"] == "prj-support":
            project["totalHoursThisWeek"] = 10 - 6 / 3600
    check(rig.invoke("login", {"user": user}) == {"ok": None}, "the fetched list stored")
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer running")
    expected = "Weekly limit reached for this project (Customer Support). It resets next week."
    wait_for(lambda: expected in message_boxes(rig), 20, "the limit's message box")
    check(rig.invoke("get_timer_status")["ok"] is False, "the timer stopped at the limit")
    with rig.db() as db:
        (seconds,) = db.execute("SELECT (end_time - start_time) / 1000 FROM sessions "
                                "WHERE project_id = 'prj-support'").fetchone()
    check(4 <= seconds <= 9, f"stopped after about six seconds: {seconds} s")
    time.sleep(0.5)
    rig.screen_png("weekly-limit-message")
    subprocess.run(["xdotool", "key", "Return"], check=False)
    time.sleep(0.5)

    # Play again: refused with the same message.
    count = message_boxes(rig).count(expected)
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: message_boxes(rig).count(expected) > count, 10, "the refusal's message box")
    subprocess.run(["xdotool", "key", "Return"], check=False)
    check(rig.invoke("get_timer_status")["ok"] is False, "the timer did not start")


@flow
def break_over(rig):
    """A break that reaches its end: tracking stays stopped; a "Break over" notification and the main
    view both offer to resume the project the break was taken from. The notification's "Resume" starts
    it; after a second break, the main view's "Resume" does."""
    rig.start_notification_service()
    rig.start_app()
    rig.sign_in_demo()
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.css(".break-button"), 10, "the break button")
    rig.driver.find_element(By.CSS_SELECTOR, ".break-button").click()
    options = wait_for(lambda: [t for t in rig.texts("#break-type option") if t], 10, "the break list")
    stretch = next(o for o in options if o.startswith("Stretch"))  # a break of 0 minutes
    select = rig.driver.find_element(By.ID, "break-type")
    rig.driver.execute_script("""
        const s = arguments[0]; s.value = 'pol-stretch'; s.dispatchEvent(new Event('change', {bubbles: true}));""",
                              select)
    wait_for(lambda: rig.driver.execute_script("return arguments[0].value", select) == "pol-stretch", 5,
             f"{stretch} chosen")
    rig.css(".break-buttons .btn-primary")[0].click()
    offer = wait_for(lambda: rig.texts(".break-over-text"), 15, "the break-over offer")
    check(offer == ["Stretch has ended. Resume tracking Website Redesign?"], f"the offer: {offer}")
    check(rig.invoke("get_timer_status")["ok"] is False, "nothing starts by itself")
    note = wait_for(lambda: [n for n in rig.notifications() if n["summary"] == "Break over"], 10,
                    "the Break over notification")[-1]
    check(note["body"] == "Stretch has ended. Resume tracking Website Redesign?", f"the body: {note['body']}")
    check(note["actions"][:2] == ["resume", "Resume"], f"the actions: {note['actions']}")
    time.sleep(1)
    rig.screenshot("break-over")

    # "Resume" on the notification.
    rig.choose(note["id"], "resume")
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer resumed from the notification")
    wait_for(lambda: not rig.css(".break-over"), 5, "the offer gone")

    # A second break, ended the same way; "Resume" in the main view this time.
    check("ok" in rig.invoke("start_break", {"policyId": "pol-stretch", "durationMinutes": 0,
                                              "targetName": "Stretch"}), "the second break")
    wait_for(lambda: rig.texts(".break-over-text"), 15, "the offer again")
    rig.driver.find_element(By.CSS_SELECTOR, ".break-over .btn-primary").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer resumed from the view")
    with rig.db() as db:
        (project,) = db.execute("SELECT project_id FROM sessions WHERE is_active = 1").fetchone()
    check(project == "prj-website", f"the break's project resumed: {project}")


@flow
def break_dialog(rig):
    """The break dialog: the project's breaks minus the used ones, start, the countdown heading."""
    rig.start_app()
    rig.sign_in_demo()
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()  # the break button shows while working
    wait_for(lambda: rig.css(".break-button"), 10, "the break button")
    rig.driver.find_element(By.CSS_SELECTOR, ".break-button").click()
    rig.wait_text("Take a Break")
    options = wait_for(lambda: [t for t in rig.texts("#break-type option") if t], 10, "the break list")
    check(any("Coffee" in o for o in options) and any("Lunch" in o for o in options), f"breaks: {options}")
    wait_for(lambda: "Loading policies" not in rig.text(), 10, "the policies loaded")
    time.sleep(0.5)
    rig.screenshot("break-dialog")
    start = [b for b in rig.css(".break-buttons .btn-primary")][0]
    start.click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the break running")
    wait_for(lambda: "break" in time_text(rig).lower() or "coffee" in rig.text().lower(), 10,
             "the countdown heading")
    rig.screenshot("main-break")
    used = rig.invoke("get_used_break_ids")["ok"]
    check(len(used) == 1, f"one break used: {used}")

    # Stopped early, the break stays listed, as used and with the time it took.
    time.sleep(1)
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the break stopped")
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.css(".break-button"), 10, "the break button again")
    rig.driver.find_element(By.CSS_SELECTOR, ".break-button").click()
    wait_for(lambda: "Loading policies" not in rig.text() and rig.css("#break-type option"), 10, "the list again")
    entries = rig.driver.execute_script(
        "return [...document.querySelectorAll('#break-type option')].map(o => [o.textContent, o.disabled])")
    taken = [e for e in entries if e[1]]
    check(len(taken) == 1 and re.fullmatch(r".* - used, \d+ s", taken[0][0]), f"the used break: {entries}")
    check(all(not e[1] for e in entries if e not in taken), f"the others can be chosen: {entries}")
    rig.screenshot("break-dialog-used")


@flow
def quit_pending(rig):
    """Quit with queued screenshots: the pending-uploads window, Cancel, then Upload & Quit."""
    rig.start_app()
    rig.sign_in_demo()
    item = rig.tray_item()
    rig.queue_screenshots(2)
    pid = rig.app_pid()
    item.click("Quit")
    rig.wait_visible("Pending Uploads")
    check(os.path.exists(f"/proc/{pid}"), "the app keeps running")
    rig.switch_to("quit")
    rig.wait_text("Pending Uploads")
    rig.screenshot("pending-uploads")
    # Clicked from a script: a WebDriver click waits for the page to paint again, which a window that
    # hides itself never does.
    rig.driver.execute_script("document.querySelector('.quit-cancel').click()")
    rig.wait_visible("Pending Uploads", False)
    check(os.path.exists(f"/proc/{pid}"), "Cancel keeps the app running")

    # The service refuses the uploads: the window says so, the app keeps running, nothing is lost.
    rig.admin("POST", "/admin/faults", {"method": "POST", "path": "/v1/desktop/screenshots", "status": 503,
                                        "count": 2})
    item.click("Quit")
    rig.wait_visible("Pending Uploads")
    rig.switch_to("quit")
    rig.driver.execute_script("document.querySelector('.quit-upload').click()")
    problem = wait_for(lambda: rig.texts(".quit-problem"), 30, "the report of the failed upload")
    check(problem[0].startswith("The upload could not finish") and "2 screenshots are still waiting" in problem[0],
          f"the report: {problem}")
    check(os.path.exists(f"/proc/{pid}"), "the app keeps running")
    with rig.db() as db:
        left = db.execute("SELECT COUNT(*) FROM pending_screenshots").fetchone()[0]
    check(left == 2, f"the screenshots stay queued ({left})")
    time.sleep(0.5)
    rig.screenshot("pending-uploads-failed")

    # "Try again" with the service back: uploaded, and the app ends.
    rig.driver.execute_script(
        "[...document.querySelectorAll('.quit-upload')].find(b => b.textContent === 'Try again').click()")
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 40, "the app to end after the upload")
    with rig.db() as db:
        left = db.execute("SELECT COUNT(*) FROM pending_screenshots").fetchone()[0]
    check(left == 0, f"the screenshots were uploaded ({left} left)")


@flow
def permissions(rig):
    """Without input monitoring on the display (no XInput 2 events) the permissions view opens over
    the main view and stays, with screen recording granted and accessibility missing."""
    rig.start_app()
    rig.sign_in_demo()
    state = rig.invoke("check_permissions")["ok"]
    check(state["accessibility"] is False and state["screenRecording"] is True,
          f"the listener cannot receive on this display, the screen can be read: {state}")
    # The demo account has a current project: the main view lays the permissions view over itself.
    wait_for(lambda: rig.css(".permissions-card"), 10, "the permissions view")
    rig.wait_text("System Permissions")
    def rows():
        """[title, granted, has an Enable button, has the Active badge] of each row, in order."""
        return rig.driver.execute_script("""
            return [...document.querySelectorAll('.permission-row')].map(r => [
              r.querySelector('.permission-title').firstChild.textContent.trim(),
              r.classList.contains('granted'), !!r.querySelector('.permission-enable'),
              !!r.querySelector('.permission-active')]);""")

    # X11 has no permission to ask for: no "Enable" button that would do nothing.
    wait_for(lambda: rows() == [["Accessibility", False, False, False], ["Screen Recording", True, False, True]],
             10, "the rows' states (accessibility missing, screen recording granted)")
    check("If permissions are granted but not detected, you may need to restart the app." in rig.text(),
          "the restart note")
    # The view stays over the main view while a permission is missing; the start button is grey.
    time.sleep(2)
    check(rig.css(".permissions-card"), "the view stays while accessibility is missing")
    check(not rig.driver.find_element(By.CSS_SELECTOR, ".toggle").is_enabled(), "the start button is disabled")
    rig.screenshot("permissions")
    # The view can always be left for the session: Escape (or "Not now"), and the main view behind it
    # is usable again, logout included.
    ActionChains(rig.driver).send_keys(Keys.ESCAPE).perform()
    wait_for(lambda: not rig.css(".permissions-card"), 5, "the permissions view dismissed")
    rig.css(".project-row")[1].click()
    time.sleep(2)
    check(not rig.css(".permissions-card"), "it stays away for the session")
    rig.driver.find_element(By.CSS_SELECTOR, ".logout-button").click()
    rig.wait_text("Welcome to Kelvora")


def active_element(rig):
    """The id, else the class, of the focused element, and whether it lies in a dialog."""
    return rig.driver.execute_script("""
        const a = document.activeElement;
        if (!a) return [null, false];
        return [a.id || a.className || a.tagName, !!a.closest('[role=dialog]')];""")


def keys(rig, *sequence):
    ActionChains(rig.driver).send_keys(*sequence).perform()


def open_break_dialog(rig, timeout=15):
    rig.driver.execute_script("document.querySelector('.break-button').click()")
    wait_for(lambda: rig.css(".break-card"), 5, "the break dialog")


def start_timer(rig):
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.css(".break-button"), 10, "the break button (the timer runs)")


@flow
def token_expiry(rig):
    """The access token expires while the app runs: the break dialog's request goes through the core,
    which renews the tokens once and repeats it. A page reload then re-sends the user record it read
    before a renewal; the core keeps the renewed tokens, so the next expiry renews again rather than
    signing the user out with a used refresh token."""
    rig.start_app()
    rig.sign_in_demo()
    start_timer(rig)
    for round_ in range(3):
        rig.admin("POST", "/admin/expire-access-tokens")
        rig.admin("DELETE", "/admin/requests")
        if round_ == 1:
            # The user refresh reads the stored user, then its project list meets the expired token.
            rig.driver.refresh()
            wait_for(lambda: rig.css(".project-row"), 20, "the project list after the reload")
            wait_for(lambda: ("GET", "/v1/desktop/projects", 200) in rig.requests_to("/v1/desktop/projects"), 20,
                     "the project list fetched with renewed tokens")
            time.sleep(1)  # the user refresh's login
            wait_for(lambda: rig.css(".break-button"), 10, "the break button after the reload")
            rig.admin("POST", "/admin/expire-access-tokens")
            rig.admin("DELETE", "/admin/requests")
        open_break_dialog(rig)
        options = wait_for(lambda: [t for t in rig.texts("#break-type option") if t], 20, "the break list")
        check(any("Coffee" in o for o in options), f"round {round_}: breaks {options}")
        requests = rig.requests_to("/v1/")
        refreshes = [r for r in requests if r[1] == "/v1/auth/refresh-tokens"]
        policies = [r[2] for r in requests if r[1].endswith("/work-break-policy")]
        check(refreshes and all(r[2] == 200 for r in refreshes), f"round {round_}: renewed: {requests}")
        check(policies[-1:] == [200], f"round {round_}: the policies answered: {requests}")
        check("Welcome to Kelvora" not in rig.text(), f"round {round_}: still signed in")
        keys(rig, Keys.ESCAPE)
        wait_for(lambda: not rig.css(".break-card"), 5, "Escape closed the break dialog")
    check(rig.invoke("get_timer_status")["ok"] is True, "the timer ran on throughout")


HUNG = "The service did not answer within 15 seconds"


@flow
def hung_service(rig):
    """A service that accepts requests and never answers: the stored user shows at once, the project
    refresh, the break dialog and the sign-in each give up after about 15 s and say so."""
    rig.start_app()
    rig.sign_in_demo()
    start_timer(rig)
    rig.admin("POST", "/admin/faults", {"method": "GET", "path": "/v1/desktop/projects*", "status": 0,
                                        "delayMs": 60000, "count": 20})

    # The stored user at once; its project refresh gives up behind it.
    started = time.monotonic()
    rig.driver.refresh()
    wait_for(lambda: rig.css(".project-row"), 5, "the stored user's projects at once")
    check("Loading..." not in rig.text(), "no Loading... while the refresh hangs")
    # The page's console lines, from now on (the refresh gives up about 15 s after the reload).
    rig.driver.execute_script("""
        window.__e2eErrors = [];
        const error = console.error.bind(console);
        console.error = (...parts) => { window.__e2eErrors.push(parts.join(" ")); error(...parts); };""")
    message = "Failed to refresh projects in background " + HUNG
    wait_for(lambda: message in rig.driver.execute_script("return window.__e2eErrors"), 30,
             "the project refresh giving up")
    waited = time.monotonic() - started
    check(13 <= waited <= 30, f"the refresh gave up after {waited:.1f} s")

    # The break dialog.
    wait_for(lambda: rig.css(".break-button"), 10, "the break button")
    started = time.monotonic()
    open_break_dialog(rig)
    check("Loading policies..." in rig.text(), "the dialog loads")
    wait_for(lambda: "Failed to load break policies" in rig.text(), 30, "the dialog giving up")
    waited = time.monotonic() - started
    check(13 <= waited <= 30, f"the dialog gave up after {waited:.1f} s")
    check(rig.texts(".break-error-detail") == [HUNG], f"the reason: {rig.texts('.break-error-detail')}")
    rig.screenshot("break-dialog-hung-service")
    keys(rig, Keys.ESCAPE)
    wait_for(lambda: not rig.css(".break-card"), 5, "the dialog closed")

    # The sign-in.
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the timer stopped")
    rig.driver.find_element(By.CSS_SELECTOR, ".logout-button").click()
    rig.wait_text("Welcome to Kelvora")
    rig.admin("POST", "/admin/faults", {"method": "POST", "path": "/v1/auth/login", "status": 0,
                                        "delayMs": 60000, "count": 1})
    started = time.monotonic()
    rig.sign_in()
    rig.wait_text("Signing in...", 5)
    wait_for(lambda: rig.css(".signin-error"), 30, "the sign-in giving up")
    waited = time.monotonic() - started
    check(13 <= waited <= 30, f"the sign-in gave up after {waited:.1f} s")
    check(rig.texts(".signin-error") == [HUNG], f"the message: {rig.texts('.signin-error')}")
    check(rig.driver.find_element(By.CSS_SELECTOR, ".signin-button").is_enabled(), "Sign In usable again")


@flow
def keyboard(rig):
    """The keyboard alone: the e-mail field focused at start, Return after a failed sign-in, the break
    dialog holding the keys (Tab stays inside, Return never reaches the Stop button behind it, Escape
    closes it and the focus goes back), and Escape on a message box."""
    rig.start_app()
    rig.switch_to("main")
    rig.wait_text("Welcome to Kelvora")
    wait_for(lambda: active_element(rig)[0] == "signin-email", 10, "the e-mail field focused")
    keys(rig, DEMO_EMAIL, Keys.TAB, "wrong-password", Keys.ENTER)
    wait_for(lambda: rig.texts(".signin-error") == ["Wrong e-mail or password (401)"], 15, "the error box")
    wait_for(lambda: active_element(rig)[0] == "signin-password", 5, "the focus back in the password field")
    keys(rig, *([Keys.BACKSPACE] * len("wrong-password")), "kelvora-demo", Keys.ENTER)
    wait_for(lambda: rig.css(".project-row"), 20, "Return signed in")

    # Return on the focused start button starts the timer.
    rig.driver.execute_script("document.querySelector('.toggle').focus()")
    keys(rig, Keys.ENTER)
    wait_for(lambda: rig.css(".break-button"), 10, "the timer running")

    # The dialog opens while the Stop button has the focus: the focus moves into the dialog.
    rig.driver.execute_script("document.querySelector('.toggle').focus()")
    open_break_dialog(rig)
    wait_for(lambda: [t for t in rig.texts("#break-type option") if t], 15, "the break list")
    wait_for(lambda: active_element(rig)[1], 5, "the focus in the dialog")
    for _ in range(4):
        keys(rig, Keys.TAB)
        check(active_element(rig)[1], f"Tab stays in the dialog: {active_element(rig)}")
    keys(rig, Keys.SHIFT + Keys.TAB, Keys.NULL)
    check(active_element(rig)[1], "Shift+Tab stays in the dialog")
    # The Stop button cannot take the focus back while the dialog is open.
    rig.driver.execute_script("document.querySelector('.toggle').focus()")
    check(active_element(rig)[1], "the focus stays in the dialog")
    # Return on "Cancel" closes the dialog; Return never stops the timer behind it.
    rig.driver.execute_script("[...document.querySelectorAll('.break-buttons button')][0].focus()")
    keys(rig, Keys.ENTER)
    wait_for(lambda: not rig.css(".break-card"), 5, "Return on Cancel closed the dialog")
    check(rig.invoke("get_timer_status")["ok"] is True, "the timer still runs")
    check(active_element(rig)[0].startswith("toggle"), f"the focus went back: {active_element(rig)}")

    # Escape closes the dialog.
    open_break_dialog(rig)
    wait_for(lambda: [t for t in rig.texts("#break-type option") if t], 15, "the break list")
    rig.screenshot("break-dialog-keyboard")
    keys(rig, Keys.ESCAPE)
    wait_for(lambda: not rig.css(".break-card"), 5, "Escape closed the dialog")
    check(rig.invoke("get_timer_status")["ok"] is True, "the timer still runs after Escape")

    # A message box closes on Escape.
    rig.driver.execute_script("""window.webkit.messageHandlers.kelvora.postMessage(
        { id: 777000001, cmd: "dialog:message", args: { title: "Kelvora", message: "Escape test", kind: "info" } });""")
    wait_for(lambda: len(rig.visible_windows("Kelvora")) == 2, 10, "the message box")
    time.sleep(0.5)
    subprocess.run(["xdotool", "key", "Escape"], check=False)
    wait_for(lambda: len(rig.visible_windows("Kelvora")) == 1, 10, "Escape closed the message box")
    check("message box \"Kelvora\": Escape test" in rig.app_output(), "the box was the test's")


KEEPS_RUNNING = "Kelvora keeps running: this desktop shows no tray icon, so closing the window minimised it."


@flow
def no_tray(rig):
    """No tray host on the bus: closing the main window minimises it (it can be brought back from the
    task bar) instead of hiding it, and the window says once that the app keeps running."""
    rig.stop_watcher()
    rig.start_app()
    rig.switch_to("main")
    rig.wait_text("Welcome to Kelvora")
    window = wait_for(lambda: rig.window_id("Kelvora"), 10, "the main window")
    pid = rig.app_pid()

    def close():
        subprocess.run(["xdotool", "windowactivate", "--sync", window], check=False)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "alt+F4"], check=False)
        wait_for(lambda: rig.iconic(window), 10, "the main window minimised")

    close()
    check(os.path.exists(f"/proc/{pid}"), "the app keeps running")
    rig.wait_text(KEEPS_RUNNING, 5)
    subprocess.run(["xdotool", "windowactivate", "--sync", window], check=False)
    wait_for(lambda: not rig.iconic(window), 10, "the window restored")
    time.sleep(0.5)
    rig.screen_png("no-tray-notice")
    rig.driver.find_element(By.CSS_SELECTOR, ".keeps-running button").click()
    check(KEEPS_RUNNING not in rig.text(), "the notice closed")
    close()
    time.sleep(1)
    check(KEEPS_RUNNING not in rig.text(), "said once only")
    check("no tray host on the session bus" in rig.app_output(), "the shell logged why")


def restart_app(rig, extra_env=None):
    pid = rig.app_pid()
    try:
        rig.driver.quit()
    except Exception:
        pass
    rig.driver = None
    if pid is not None and os.path.exists(f"/proc/{pid}"):
        os.kill(pid, signal.SIGTERM)
    wait_for(lambda: rig.app_pid() is None, 15, "the app to end")
    saved = {k: os.environ.get(k) for k in (extra_env or {})}
    os.environ.update(extra_env or {})
    try:
        rig.start_app()
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    rig.switch_to("main")


@flow
def window_sizes(rig):
    """The main window fits the screen, keeps a minimum size at which the timer block and three
    projects stay usable, opens where and as large as it was left, and fits the screen at GDK_SCALE=2."""
    rig.start_app()
    rig.sign_in_demo()
    window = wait_for(lambda: rig.window_id("Kelvora"), 10, "the main window")
    x, y, width, height = rig.geometry(window)
    check(width <= 1280 and height <= 800, f"the default size fits the 1280x800 screen: {width}x{height}")

    # The minimum size: the timer block and three project rows stay whole.
    subprocess.run(["xdotool", "windowsize", window, "100", "100"], check=False)
    time.sleep(1)
    _, _, width, height = rig.geometry(window)
    check(width >= 320 and height >= 580, f"the minimum size holds: {width}x{height}")
    rows = rig.driver.execute_script("""
        const list = document.querySelector('.projects').getBoundingClientRect();
        return [...document.querySelectorAll('.project-row')].filter(r => {
          const b = r.getBoundingClientRect();
          return b.top >= list.top && b.bottom <= Math.min(list.bottom, window.innerHeight);
        }).length;""")
    toggle = rig.driver.execute_script(
        "const b = document.querySelector('.toggle').getBoundingClientRect(); return b.bottom <= window.innerHeight;")
    check(rows >= 3 and toggle, f"at the minimum size: {rows} whole rows, start button shown {toggle}")
    rig.screen_png("main-minimum-size")

    # Moved and resized: the next start opens the same.
    subprocess.run(["xdotool", "windowsize", window, "700", "650"], check=False)
    subprocess.run(["xdotool", "windowmove", window, "200", "60"], check=False)
    time.sleep(1.5)
    left = rig.geometry(window)
    check(left[2:] == (700, 650), f"resized: {left}")
    restart_app(rig)
    window = wait_for(lambda: rig.window_id("Kelvora"), 10, "the main window again")
    time.sleep(1)
    again = rig.geometry(window)
    check(again[2:] == left[2:] and abs(again[0] - left[0]) <= 2 and abs(again[1] - left[1]) <= 2,
          f"the window opens as it was left: {again} (left {left})")

    # GDK_SCALE=2, nothing remembered: the default size fits the screen.
    os.remove(os.path.join(rig.data_dir, "windows"))
    restart_app(rig, {"GDK_SCALE": "2"})
    window = wait_for(lambda: rig.window_id("Kelvora"), 10, "the main window at scale 2")
    time.sleep(1)
    _, _, width, height = rig.geometry(window)
    check(width <= 1280 and height <= 800, f"at scale 2 the window fits the screen: {width}x{height}")
    rig.screen_png("main-scale-2")


def seed_morning(rig):
    """Earlier today, as the store keeps it: two projects in pieces of at most ten minutes (cut at the
    full hour too), a break, and a stretch of idle time the user discarded."""
    hour = 3600_000
    now = int(time.time() * 1000)
    base = now - now % 600_000 - 3 * hour  # three hours ago, on a 10-minute mark
    rows = []
    for i in range(6):  # Website Redesign, one hour in six pieces
        rows.append(("prj-website", "Project", None, base + i * 600_000, base + (i + 1) * 600_000, 0, 140 + 40 * i, 380))
    rows.append(("pol-coffee", "WorkBreakPolicy", "Coffee", base + hour, base + hour + 900_000, 0, 0, 0))
    start = base + hour + 900_000
    for i in range(4):  # Research, 40 minutes; the last 15 discarded as idle
        deducted = 900 if i == 3 else 0
        rows.append(("prj-research", "Project", None, start + i * 600_000, start + (i + 1) * 600_000, deducted,
                     0 if i >= 2 else 90, 0 if i >= 2 else 260))
    with rig.db() as db:
        for project, kind, target, begin, end, deducted, keys, mouse in rows:
            db.execute("INSERT INTO sessions (uuid, project_id, project_type, target_name, start_time, end_time, "
                       "is_active, deducted_seconds, idle_seconds, keyboard_events, mouse_events, status) "
                       "VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?, 'done')",
                       (str(uuid.uuid4()), project, kind, target, begin, end, deducted, deducted, keys, mouse))


def kept_kinds(rig):
    with rig.db() as db:
        return [row[0] for row in db.execute("SELECT kind FROM kept_today ORDER BY kind")]


def select_project(rig, name, project_id):
    names = rig.texts(".project-row .project-name")
    rig.css(".project-row")[names.index(name)].click()
    wait_for(lambda: rig.invoke("check_auth")["ok"]["current_project_id"] == project_id, 10, f"{name} selected")


def day_blocks(rig):
    return rig.driver.execute_script(
        "return [...document.querySelectorAll('.day-block')].map(b => b.getAttribute('aria-label'))")


@flow
def day(rig):
    """The day view: two projects tracked with a screenshot and a window sample (short intervals),
    beside an earlier part of the day from the store; what it shows follows the store."""
    rig.start_app(["--capture-interval", "2", "--sample-interval", "2"])
    rig.sign_in_demo()
    seed_morning(rig)
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer running")

    def kept(kind):
        with rig.db() as db:
            row = db.execute("SELECT project_id FROM kept_today WHERE kind = ?", (kind,)).fetchone()
        return row[0] if row else None

    wait_for(lambda: kept("shot") == "prj-website" and kept("sample") == "prj-website", 30,
             "a screenshot and a sample of the first project")
    select_project(rig, "Mobile App", "prj-mobile")
    wait_for(lambda: kept("shot") == "prj-mobile" and kept("sample") == "prj-mobile", 30,
             "a screenshot and a sample of the second project")
    time.sleep(1)
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the timer stopped")

    overview = rig.invoke("get_today_overview")["ok"]
    shot = overview["lastScreenshot"]
    check(shot and shot["projectId"] == "prj-mobile" and shot["thumbnail"].startswith("data:image/webp;base64,"),
          f"the last screenshot: {shot and {k: v for k, v in shot.items() if k != 'thumbnail'}}")
    sample = overview["lastSample"]
    check(sample and sample["projectId"] == "prj-mobile" and sample["appName"], f"the last sample: {sample}")
    check(overview["recording"] == {"screenshots": True, "windowSamples": True, "browserAddresses": True},
          f"what this desktop records: {overview['recording']}")

    # The stop refetches: the timeline shows the morning and both tracked projects.
    def blocks_settled():
        labels = day_blocks(rig)
        return labels if labels and not any("now" in l for l in labels) and "Mobile App" in labels[-1] else None

    labels = wait_for(blocks_settled, 10, "the blocks after the stop")
    check(labels[0].startswith("Website Redesign,") and labels[0].endswith("1 h 00 min"), f"the morning: {labels}")
    check(labels[1].startswith("Break: Coffee,") and labels[1].endswith("15 min"), f"the break: {labels}")
    check(labels[2].startswith("Research,") and labels[2].endswith("25 min"), f"research before the idle: {labels}")
    check(labels[3].startswith("Idle time discarded (Research)") and labels[3].endswith("15 min"),
          f"the discarded idle: {labels}")
    check(labels[-2].startswith("Website Redesign,") and labels[-1].startswith("Mobile App,"),
          f"the two tracked projects: {labels}")
    colours = rig.driver.execute_script(
        "return [...document.querySelectorAll('.day-block-work')].map(b => getComputedStyle(b).backgroundColor)")
    check(colours[0] == colours[-2] and colours[-2] != colours[-1], f"one colour per project: {colours}")

    # The totals are the left column's own.
    def totals():
        right = dict(zip(rig.texts(".day-total-name"), rig.texts(".day-total-time")))
        left = dict(zip(rig.texts(".project-row .project-name"), rig.texts(".project-row .project-time")))
        with_time = {name: value for name, value in left.items() if value not in ("00:00", "0:00")}
        return right if right and right == with_time else None

    right = wait_for(totals, 10, "the day's totals to be the left column's (those with time)")
    check({"Website Redesign", "Research"} <= set(right), f"projects with time today: {right}")
    hour_now = time.strftime("%H:%M")  # the rig's zone is the app's
    check(rig.texts(".day-shot .day-card-title")[0][-5:][:2] == hour_now[:2],
          f"the screenshot time in the app's zone: {rig.texts('.day-shot .day-card-title')} at {hour_now}")

    shot_title = rig.texts(".day-shot .day-card-title")[0]
    check(re.fullmatch(r"Last screenshot at \d\d:\d\d", shot_title), f"the screenshot's title: {shot_title}")
    wait_for(lambda: rig.driver.execute_script(
        "const i = document.querySelector('.day-thumb'); return i && i.complete && i.naturalWidth > 0"),
        10, "the thumbnail decoded")
    with rig.db() as db:
        queued = db.execute("SELECT COUNT(*) FROM pending_screenshots").fetchone()[0]
    check(rig.texts(".day-badge") == ["Waiting for upload" if queued else "Uploaded"], "the upload state")
    fields = rig.texts(".day-fields dd")
    check(fields[0] == sample["appName"] and fields[1] == (sample["windowTitle"] or "—"), f"the sample: {fields}")
    slices = rig.driver.execute_script(
        "return [...document.querySelectorAll('.day-slice')].map(s => s.getAttribute('title'))")
    check(any(re.search(r": [1-9]\d* keys", t) for t in slices), f"activity slices with counts: {slices[:4]}")
    privacy = rig.texts(".day-privacy-rows li")
    check(privacy[0].startswith("On") and "Mobile App" in privacy[0], f"screenshots on for the project: {privacy}")
    rig.driver.execute_script("document.querySelector('.day-block').focus()")
    check(rig.texts(".day-detail") == [labels[0]], "a focused block is described")
    rig.driver.execute_script("document.querySelector('.day-block').blur()")

    # No overflow sideways in the window's size, nor at the smallest size the window allows.
    def fits():
        return rig.driver.execute_script(
            "const d = document.querySelector('.day'); return d.scrollWidth <= d.clientWidth")

    check(fits(), "the day view fits its area")
    rig.screenshot("day-view")
    rig.driver.set_window_size(640, 480)
    time.sleep(1)
    check(fits(), "the day view fits at the smallest size")
    rig.screenshot("day-view-small")

    # The permissions view opens from the privacy card and closes again.
    rig.driver.find_element(By.CSS_SELECTOR, ".day-link").click()
    rig.wait_text("System Permissions")
    rig.driver.find_element(By.CSS_SELECTOR, ".permissions-dismiss").click()
    wait_for(lambda: not rig.css(".permissions-card"), 5, "the permissions view closed")

    # Sign-out forgets the copies.
    rig.driver.find_element(By.CSS_SELECTOR, ".logout-button").click()
    rig.wait_text("Welcome to Kelvora")
    with rig.db() as db:
        left = db.execute("SELECT COUNT(*) FROM kept_today").fetchone()[0]
    check(left == 0, f"sign-out removed the kept copies ({left} left)")


@flow
def day_elsewhere(rig):
    """A session the service holds as still running on another device: after sign-in the day view
    shows it up to the last end the service has, said to run on the other device, and the timer here
    stays stopped."""
    rig.start_app()
    now = int(time.time() * 1000)
    rig.admin("POST", "/admin/sessions/today", {"userEmail": DEMO_EMAIL, "sessions": [
        {"uuid": "on-the-laptop", "projectId": "prj-website", "projectType": "Project",
         "startTime": now - 50 * 60_000, "endTime": now - 5 * 60_000, "isActive": True,
         "idleSeconds": 0, "deductedSeconds": 0}]})
    rig.sign_in_demo()

    def marked():
        sessions = rig.invoke("get_today_overview")["ok"]["sessions"]
        return [s for s in sessions if s["uuid"] == "on-the-laptop" and s["elsewhere"]]

    row = wait_for(marked, 20, "the imported session marked as running elsewhere")[0]
    check(row["active"] is False and row["end"] == now - 5 * 60_000, f"kept as known so far: {row}")
    check(rig.invoke("get_timer_status")["ok"] is False, "the timer here stays stopped")
    # The view reads the overview at sign-in, at each change of the user or the timer, and every
    # minute; the import after sign-in may end after that first read: choosing a project reads it again.
    select_project(rig, "Mobile App", "prj-mobile")
    labels = wait_for(lambda: [l for l in day_blocks(rig) if "another device" in l] or None, 10,
                      "the block said to run on another device")
    check(labels[0].startswith("Website Redesign,") and "last seen running on another device, 45 min" in labels[0],
          f"the block: {labels}")
    classes = rig.driver.execute_script(
        "return [...document.querySelectorAll('.day-block')].map(b => b.className)")
    check(any("elsewhere" in c and "running" not in c.split() for c in classes), f"drawn as elsewhere: {classes}")
    rig.driver.execute_script("document.querySelector('.day-block.elsewhere').focus()")
    rig.screenshot("day-elsewhere")


@flow
def day_hidpi(rig):
    """The day view at 200 % scale (GDK_SCALE=2 on a screen of its own): laid out without sideways
    overflow, the thumbnail sharp."""
    os.environ["GDK_SCALE"] = "2"
    try:
        rig.start_app(["--capture-interval", "2", "--sample-interval", "2"])
    finally:
        del os.environ["GDK_SCALE"]
    rig.sign_in_demo()
    check(rig.driver.execute_script("return window.devicePixelRatio") == 2, "the page is drawn at 200 %")
    seed_morning(rig)
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: kept_kinds(rig) == ["sample", "shot"], 30, "a screenshot and a sample kept")
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the timer stopped")
    wait_for(lambda: rig.css(".day-thumb") and rig.css(".day-fields"), 10, "the screenshot and sample shown")
    time.sleep(1)
    check(rig.driver.execute_script(
        "const d = document.querySelector('.day'); return d.scrollWidth <= d.clientWidth"), "no sideways overflow")
    rig.screenshot("day-view-200")


def nudge():
    """Pointer motion through XTest: input the app's X11 listener receives."""
    subprocess.run(["xdotool", "mousemove_relative", "--", "40", "30"], check=True)
    time.sleep(0.2)
    subprocess.run(["xdotool", "mousemove_relative", "--", "-40", "-30"], check=True)


def newest_sessions(rig, count):
    """(idle_seconds, deducted_seconds, is_active) of the newest sessions of the current project."""
    with rig.db() as db:
        return db.execute("SELECT idle_seconds, deducted_seconds, is_active FROM sessions "
                          "WHERE project_id = 'prj-website' ORDER BY start_time DESC, id DESC LIMIT ?",
                          (count,)).fetchall()


def idle_gap(rig, ahead=False):
    """Five minutes without input pass (on the app's boot clock) while the timer runs, then the pointer
    moves: the core stops the timer and shows the idle window. Returns the gap in seconds. With `ahead`,
    the silence first lasts until the idle window's page is made (still hidden) ahead of the gap."""
    nudge()
    if ahead:
        time.sleep(1.5)  # the nudge's own events are in: no input follows the silence until the next one
    check(rig.invoke("automation:pass-time", {"seconds": 301}) == {"ok": None}, "automation:pass-time")
    if ahead:
        wait_for(lambda: 'window "idle" has its page made ahead' in rig.app_output(), 10,
                 "the idle window's page made ahead of the gap")
        check(not rig.visible_windows("Idle time alert"), "made ahead, the idle window stays hidden")
    nudge()
    rig.wait_visible("Idle time alert")
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the timer stopped by the gap")
    seconds = rig.invoke("get_idle_time")["ok"]
    check(isinstance(seconds, int) and 301 <= seconds < 360, f"the kept gap: {seconds}")
    return seconds


@flow
def idle(rig):
    """Input stops while the timer runs: the idle window shows the minutes and the project; "Yes, keep"
    with "Resume timer" keeps the time and runs on; "No, discard" with "Stop timer" deducts it and stops."""
    # The first sign-in of this start: the idle window's page loaded before anyone was signed in, and
    # names the project all the same.
    rig.start_app()
    rig.sign_in_demo()
    check(rig.invoke("check_permissions")["ok"]["accessibility"] is True, "the X11 listener receives")
    check(not rig.visible_windows("Idle time alert"), "the idle window starts hidden")

    # First gap: keep the time, resume.
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer running")
    seconds = idle_gap(rig, ahead=True)
    rig.switch_to("idle")
    rig.wait_text("5 minutes")
    check(rig.texts(".idle-caption") == ["YOU HAVE BEEN IDLE FOR"], "the caption")
    check(rig.texts(".idle-minutes") == ["5 minutes"], f"the minutes: {rig.texts('.idle-minutes')}")
    check(rig.texts(".idle-project") == ["Project: Website Redesign"], f"the project: {rig.texts('.idle-project')}")
    check("Were you working?" in rig.text(), "the question")
    check(rig.texts(".idle-option") == ["No, discard idle time", "Yes, keep idle time"], "the options in order")
    check(rig.texts(".idle-option.selected") == ["No, discard idle time"], "discarding is chosen at first")
    check(rig.texts(".idle-buttons button") == ["Stop timer", "Resume timer"], "the buttons in order")
    time.sleep(0.5)
    rig.screenshot("idle-window")
    rig.css(".idle-option")[1].click()
    wait_for(lambda: rig.texts(".idle-option.selected") == ["Yes, keep idle time"], 5, "keeping chosen")
    # Clicked from a script: the window hides itself, so WebDriver would wait for a paint that never comes.
    rig.driver.execute_script("document.querySelector('.idle-resume').click()")
    rig.wait_visible("Idle time alert", False)
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is True, 10, "the timer resumed")
    check(rig.invoke("get_idle_time")["ok"] is None, "the answered gap is forgotten")
    resumed, answered = newest_sessions(rig, 2)
    check(answered[:2] == (seconds, 0), f"kept: idle {seconds} s recorded, nothing deducted: {answered}")
    check(resumed[2] == 1, f"a new session runs: {resumed}")

    # Second gap: the keep choice is still set; discard and stop.
    rig.switch_to("main")
    seconds = idle_gap(rig)
    rig.switch_to("idle")
    wait_for(lambda: rig.texts(".idle-option.selected") == ["Yes, keep idle time"], 5, "the last choice kept")
    rig.css(".idle-option")[0].click()
    wait_for(lambda: rig.texts(".idle-option.selected") == ["No, discard idle time"], 5, "discarding chosen")
    rig.driver.execute_script("document.querySelector('.idle-stop').click()")
    rig.wait_visible("Idle time alert", False)
    time.sleep(1)
    check(rig.invoke("get_timer_status")["ok"] is False, "the timer stays stopped")
    (stopped,) = newest_sessions(rig, 1)
    check(stopped == (seconds, seconds, 0), f"discarded: idle {seconds} s recorded and deducted: {stopped}")


# Flows that need a display of their own, and its X server's extra arguments. XInput itself cannot be
# switched off in the X server; without the Generic Event extension it delivers no XInput 2 events.
OWN_DISPLAY = {"permissions": ["-extension", "Generic Event Extension"],
               "day_hidpi": ["-screen", "0", "1920x1700x24"]}
OWN_WATCHER = {"tray_panel"}


def own_display(args):
    """Starts an Xvfb with `args` and points DISPLAY at it; returns the process."""
    import tempfile

    fd_file = tempfile.NamedTemporaryFile(mode="w+", delete=False)
    process = subprocess.Popen(["Xvfb", "-displayfd", str(fd_file.fileno()), "-screen", "0", "1280x800x24",
                                "-nolisten", "tcp", *args], pass_fds=[fd_file.fileno()], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    number = wait_for(lambda: open(fd_file.name).read().strip(), 15, "the X server")
    os.environ["DISPLAY"] = ":" + number
    return process


# --------------------------------------------------------------------------------------------------
def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 64
    build_dir = os.path.abspath(sys.argv[1])
    names = list(FLOWS) if sys.argv[2:] == ["all"] else sys.argv[2:]
    failed = []
    for name in names:
        if name not in FLOWS:
            print(f"e2e: unknown flow {name}; known: {', '.join(FLOWS)}")
            return 64
        shared_display = os.environ.get("DISPLAY")
        display = own_display(OWN_DISPLAY[name]) if name in OWN_DISPLAY else None
        # The real-panel flow's panel is the session's StatusNotifierWatcher itself.
        rig = Rig(build_dir, name, watcher=name not in OWN_WATCHER)
        ok = False
        started = time.monotonic()
        try:
            FLOWS[name](rig)
            ok = True
        except Exception:
            traceback.print_exc()
            try:
                if rig.driver is not None:
                    rig.save_page_png(os.path.join(rig.work, "failure.png"))
            except Exception:
                pass
            print("---- app output ----")
            print(rig.app_output()[-6000:])
        finally:
            rig.close()
            rig.keep_or_remove(not ok)
            if display is not None:
                display.terminate()
                os.environ["DISPLAY"] = shared_display or ""
        print(f"e2e: {name}: {'passed' if ok else 'FAILED'} in {time.monotonic() - started:.1f} s", flush=True)
        if not ok:
            failed.append(name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
