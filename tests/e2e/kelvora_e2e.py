#!/usr/bin/env python3
"""End-to-end flows of the desktop app: the real `kelvora` binary in a real web engine, driven
through WebKitWebDriver, its tray item read and clicked over D-Bus, against the local service.

usage: kelvora_e2e.py BUILD_DIR FLOW...      (FLOW: a name below, or "all")
Environment: KELVORA_SCREENSHOT_DIR=DIR saves the PNGs of the views there (docs/screenshots);
KELVORA_E2E_KEEP=1 keeps each flow's logs."""
import os
import re
import subprocess
import sys
import time
import traceback
import uuid

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import DEMO_EMAIL, ROOT, Failure, Rig, wait_for  # noqa: E402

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

    # The hidden windows' pages load once the shown one's is in.
    def page_loads():
        loads = re.findall(r'window "(\w+)" loaded its page', rig.app_output())
        return loads if {"main", "idle", "quit"} <= set(loads) else None

    loads = wait_for(page_loads, 15, "every window's page loaded")
    check(loads[0] == "main", f"the main window's page comes first: {loads}")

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
    """Project list, search and selection; start, ticking time, stop; the idle and running views."""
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
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the timer stopped")


@flow
def tray(rig):
    """The tray item's menu follows the state; start, stop, show and quit from it."""
    rig.start_app()
    item = rig.tray_item()
    wait_for(lambda: item.labels() == [("Show Quorvane", True), ("Not Logged In", False), ("Login", True),
                                       ("Quit", True)], 10, "the signed-out menu")
    icon_dir, icon_name = str(item.prop("IconThemePath")), str(item.prop("IconName"))
    check(os.path.isfile(os.path.join(icon_dir, icon_name + ".png")), f"icon file {icon_dir}/{icon_name}.png")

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
    # The icon is redrawn every second under alternating names.
    names = set()
    wait_for(lambda: names.add(str(item.prop("IconName"))) or len(names) >= 2, 10, "the icon to change")
    wait_for(lambda: re.fullmatch(r"\d\d:\d\d:\d\d", time_text(rig)), 10, "the main view running")
    item.click("Stop Timer")
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the timer stopped from the tray")

    # Closing the main window hides it; "Show" brings it back.
    rig.wait_visible("Kelvora")
    # A close request from the window manager (Alt+F4 in openbox); where the key does not reach it,
    # the page hides its own window.
    subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kelvora$", "windowactivate", "--sync",
                    "key", "--clearmodifiers", "alt+F4"], check=False)
    time.sleep(1)
    if rig.visible_windows("Kelvora"):
        check(rig.invoke("window:hide") == {"ok": None}, "window:hide")
    rig.wait_visible("Kelvora", False)
    item.click("Show Quorvane")
    rig.wait_visible("Kelvora", True)

    # Quit with an empty queue: the process ends.
    pid = rig.app_pid()
    check(pid is not None, "the app runs")
    item.click("Quit")
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 10, "the app to end")
    check(not os.path.exists(icon_dir), "the tray icon folder is removed on exit")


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
    check(len(rig.driver.window_handles) == 3, "no new window")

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


@flow
def hidden_ticks(rig):
    """A hidden window's page gets no "time-update" each second; shown, it gets the latest at once."""
    rig.start_app()
    rig.sign_in_demo()
    check("ok" in rig.invoke("start_timer"), "the timer starts")
    ticks = {}

    def record(label):
        rig.switch_to(label)
        ticks[label] = rig.driver.execute_script(TICK_RECORDER)

    def seen(label):
        rig.switch_to(label)
        return rig.driver.execute_script("return [...window.__kelvora.__ticks]")

    record("main")
    record("idle")
    time.sleep(3.5)
    check(seen("idle") == [], f"the hidden idle window got no time: {seen('idle')}")
    main = seen("main")
    check(len(main) >= 2, f"the shown main window gets the time each second: {main}")

    # Shown, the idle page is brought up to date with the newest time, then follows each second.
    rig.switch_to("idle")
    check("ok" in rig.invoke("window:show"), "the idle window is shown")
    caught_up = wait_for(lambda: seen("idle"), 5, "the withheld time")
    check(caught_up[0] >= main[-1], f"the first time after showing is the newest: {caught_up[0]} < {main[-1]}")
    wait_for(lambda: len(seen("idle")) >= 3, 6, "the time each second while shown")

    # Hidden again: nothing more arrives (one already on its way may still land).
    rig.switch_to("idle")
    check("ok" in rig.invoke("window:hide"), "the idle window is hidden")
    time.sleep(0.5)
    count = len(seen("idle"))
    time.sleep(3)
    check(len(seen("idle")) == count, f"a hidden window gets no time: {count} -> {len(seen('idle'))}")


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


def notification_service(rig):
    """The test notification service on the rig's private session bus; returns (process, log path)."""
    log_path = os.path.join(rig.work, "notifications.log")
    process = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "notification_service.py")],
                               stdin=subprocess.PIPE, stdout=open(log_path, "w"), stderr=subprocess.STDOUT, text=True)
    rig.processes.append(process)
    wait_for(lambda: "notifications: ready" in open(log_path).read(), 10, "the notification service")
    return process, log_path


def notifications(log_path):
    import json

    return [json.loads(line[len("notify: "):]) for line in open(log_path) if line.startswith("notify: ")]


@flow
def break_over(rig):
    """A break that reaches its end: tracking stays stopped; a "Break over" notification and the main
    view both offer to resume the project the break was taken from. The notification's "Resume" starts
    it; after a second break, the main view's "Resume" does."""
    service, log_path = notification_service(rig)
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
    note = wait_for(lambda: [n for n in notifications(log_path) if n["summary"] == "Break over"], 10,
                    "the Break over notification")[-1]
    check(note["body"] == "Stretch has ended. Resume tracking Website Redesign?", f"the body: {note['body']}")
    check(note["actions"][:2] == ["resume", "Resume"], f"the actions: {note['actions']}")
    time.sleep(1)
    rig.screenshot("break-over")

    # "Resume" on the notification.
    service.stdin.write(f"invoke {note['id']} resume\n")
    service.stdin.flush()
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
    check(rig.admin("POST", "/admin/faults", {"method": "POST", "path": "/v1/desktop/screenshots",
                                              "status": 503, "count": 2}) == 201, "the fault armed")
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

    wait_for(lambda: rows() == [["Accessibility", False, True, False], ["Screen Recording", True, False, True]],
             10, "the rows' states (accessibility missing, screen recording granted)")
    check("If permissions are granted but not detected, you may need to restart the app." in rig.text(),
          "the restart note")
    # The view stays over the main view while a permission is missing; the start button is grey.
    time.sleep(2)
    check(rig.css(".permissions-card"), "the view stays while accessibility is missing")
    check(not rig.driver.find_element(By.CSS_SELECTOR, ".toggle").is_enabled(), "the start button is disabled")
    rig.screenshot("permissions")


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
        return right if right and all(left[name] == time_ for name, time_ in right.items()) else None

    right = wait_for(totals, 10, "the day's totals to match the left column")
    check(set(right) == {"Website Redesign", "Research", "Mobile App"}, f"projects with time today: {right}")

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
    rig.driver.find_element(By.CSS_SELECTOR, ".permissions-close").click()
    wait_for(lambda: not rig.css(".permissions-card"), 5, "the permissions view closed")

    # Sign-out forgets the copies.
    rig.driver.find_element(By.CSS_SELECTOR, ".logout-button").click()
    rig.wait_text("Welcome to Kelvora")
    with rig.db() as db:
        left = db.execute("SELECT COUNT(*) FROM kept_today").fetchone()[0]
    check(left == 0, f"sign-out removed the kept copies ({left} left)")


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
    wait_for(lambda: rig.css(".day-thumb") and rig.css(".day-fields"), 40, "a screenshot and a sample shown")
    rig.driver.find_element(By.CSS_SELECTOR, ".toggle").click()
    wait_for(lambda: rig.invoke("get_timer_status")["ok"] is False, 10, "the timer stopped")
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


def idle_gap(rig):
    """Five minutes without input pass (on the app's boot clock) while the timer runs, then the pointer
    moves: the core stops the timer and shows the idle window. Returns the gap in seconds."""
    nudge()
    check(rig.invoke("automation:pass-time", {"seconds": 301}) == {"ok": None}, "automation:pass-time")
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
    seconds = idle_gap(rig)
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
        rig = Rig(build_dir, name)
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
