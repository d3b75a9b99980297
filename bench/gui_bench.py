#!/usr/bin/env python3
"""Benchmark of the desktop app, side by side with the headless host in one run:
  - start: exec of `kelvora` to its main page loaded, cold (first start; the page cache dropped when
    the system allows it) and warm (later starts, median; against an earlier binary the two take
    turns and the ratio is the median of the pairs' ratios); and exec of a signed-in app to its tray
    item on the bus with the signed-in menu, beside the headless host's first signed-in tray line;
  - windows on demand: the idle window's time from the idle gap's detection to drawn, and the
    pending-uploads window's from Quit to drawn, with the main window closed to the tray before:
    Quit clicked with no menu opened first, Quit clicked QUIT_REACH_SECONDS (0.6) after the menu was
    opened as a panel opens it, and Quit from the menu with the main window shown;
  - memory: PSS of the app plus its web processes after RUN_SECONDS (default 60) of a running timer
    with the main window shown, and again once the window was closed through the window manager
    (`wmctrl -c`) and the app let its page go (BENCH_PAGE_GRACE, default 10 s, as its grace time);
    the headless host running the same timer beside it for scale;
  - CPU: share of one core over CPU_SECONDS (default 120) of tracking, shown and hidden, app plus web
    processes, and the headless host over the same span; the median of ROUNDS (default 3) readings,
    the binaries taking turns, and against an earlier binary the median of the rounds' ratios.
usage: gui_bench.py BUILD_DIR [AGAINST_BINARY]   (inside scripts/with-test-services.sh; bench/gui_bench.sh
does both). With AGAINST_BINARY (an earlier build of `kelvora`) each figure is also taken for that
binary in the same run and the ratios printed.
       gui_bench.py BUILD_DIR --soak [SHOWN_MINUTES HIDDEN_MINUTES]   (default 30 and 30): tracking with
the main window shown, then closed to the tray; the PSS curve every 30 s and each phase's growth in
MiB per hour, the headless host beside it.
       gui_bench.py BUILD_DIR --windows [AGAINST_BINARY]: only the two windows' times to drawn.
       gui_bench.py BUILD_DIR --tray [AGAINST_BINARY]: only the warm start to the tray (with the main
window shown and with --background), to the main page loaded and drawn, and the --background PSS.
       gui_bench.py BUILD_DIR --hidden [AGAINST_BINARY]: only the app process's memory (the one started), mapping by mapping,
started with --background, with the main window shown, and hidden past the grace time (twice)."""
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from rig import Rig, wait_for  # noqa: E402

RUN_SECONDS = float(os.environ.get("RUN_SECONDS", "60"))
CPU_SECONDS = float(os.environ.get("CPU_SECONDS", "120"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
WARM_STARTS = int(os.environ.get("WARM_STARTS", "5"))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def smaps_by_mapping(pid):
    """PSS and private dirty KiB of process `pid` by what is mapped: a file's name, or the kind of an
    anonymous mapping ([heap], [anon], a SysV segment); {name: (pss, private_dirty)}."""
    out = {}
    name, pss, dirty = None, 0, 0
    try:
        lines = open(f"/proc/{pid}/smaps").read().splitlines()
    except OSError:
        return out

    def flush():
        if name is not None:
            old = out.get(name, (0, 0))
            out[name] = (old[0] + pss, old[1] + dirty)

    for line in lines:
        fields = line.split()
        if not fields:
            continue
        if "-" in fields[0] and not fields[0].endswith(":"):
            flush()
            path = " ".join(fields[5:]) if len(fields) > 5 else "[anon]"
            if path.startswith("/SYSV"):
                path = "[sysv]"
            elif path.startswith("/memfd:") or path.startswith("/dev/shm"):
                path = "[shm]"
            elif path.startswith("/"):
                path = os.path.basename(path)
            name, pss, dirty = path, 0, 0
        elif fields[0] == "Pss:":
            pss = int(fields[1])
        elif fields[0] == "Private_Dirty:":
            dirty = int(fields[1])
    flush()
    return out


def rollup_kib(pids, fields):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(fields):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def uss_kib(pids):
    """Memory of `pids` that no other process maps (library pages count only while no neighbour
    maps them too)."""
    return rollup_kib(pids, ("Private_Clean:", "Private_Dirty:"))


def anon_kib(pids):
    """Anonymous memory of `pids` (heaps, the script engine's heap): what a leak grows, whatever the
    neighbours map."""
    return rollup_kib(pids, ("Anonymous:",))


def anon_by_process_mib(pids):
    """Anonymous memory of each of `pids` by its name ("kelvora", "kelvora-ui", "WebKitWebProces",
    ...): which process a growth is in."""
    out = {}
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        out[name] = round(out.get(name, 0) + anon_kib([p]) / 1024, 1)
    return out


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def threads(pid):
    """{tid: (name, cpu ticks, context switches)} of the threads of `pid`."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
            fields = tail.split()
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[tid] = (head.split("(", 1)[1], int(fields[11]) + int(fields[12]), switches)
        except OSError:
            pass
    return out


def thread_ticks(pid):
    """CPU ticks of each thread of `pid`, by thread name."""
    out = {}
    for name, ticks, _ in threads(pid).values():
        out[name] = out.get(name, 0) + ticks
    return out


def names(pids):
    out = []
    for p in pids:
        try:
            out.append(open(f"/proc/{p}/comm").read().strip())
        except OSError:
            pass
    return out


def drop_caches():
    try:
        subprocess.run(["sync"], check=False)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def timed_start(rig, binary, log_name):
    """Seconds from exec to the main window's page loaded; the process is ended afterwards."""
    return page_start(rig, binary, log_name, drawn_too=False)[0]


def cpu_span(app, hl, out, prefix):
    """Share of one core over CPU_SECONDS: the app with its web processes (and where it went), and the
    headless host over the same span."""
    pids = descendants(app.pid)
    per_before = {p: cpu_ticks([p]) for p in pids}
    threads_before = {p: thread_ticks(p) for p in pids}
    gui_before, hl_before, t0 = cpu_ticks(pids), cpu_ticks([hl.pid]), time.monotonic()
    time.sleep(CPU_SECONDS)
    gui_after, hl_after, t1 = cpu_ticks(descendants(app.pid)), cpu_ticks([hl.pid]), time.monotonic()
    span = t1 - t0
    # Where the time went: each process, and its busiest threads.
    by_process = out[f"{prefix}cpu_percent_by_process"] = {}
    for p, n in zip(pids, names(pids)):
        share = round(100.0 * (cpu_ticks([p]) - per_before[p]) / CLOCK_TICKS / span, 2)
        after = thread_ticks(p)
        busiest = sorted(((after[t] - threads_before[p].get(t, 0), t) for t in after), reverse=True)[:4]
        by_process[f"{n}[{p}]"] = {
            "total": share,
            "threads": {t: round(100.0 * d / CLOCK_TICKS / span, 2) for d, t in busiest if d > 0}}
    out[f"{prefix}cpu_gui_percent_of_core"] = round(100.0 * (gui_after - gui_before) / CLOCK_TICKS / span, 2)
    out[f"{prefix}cpu_headless_percent_of_core"] = round(100.0 * (hl_after - hl_before) / CLOCK_TICKS / span, 2)
    out[f"{prefix}cpu_span_s"] = round(span, 1)


def pss_now(app, hl, out, prefix):
    gui_pids = descendants(app.pid)
    out[f"{prefix}processes"] = {f"{n}[{p}]": round(pss_kib([p]) / 1024, 1)
                                 for p, n in zip(gui_pids, names(gui_pids))}
    out[f"{prefix}pss_gui_mib"] = round(pss_kib(gui_pids) / 1024, 1)
    out[f"{prefix}pss_headless_mib"] = round(pss_kib(descendants(hl.pid)) / 1024, 1)
    out[f"{prefix}uss_gui_mib"] = round(uss_kib(gui_pids) / 1024, 1)
    out[f"{prefix}uss_headless_mib"] = round(uss_kib(descendants(hl.pid)) / 1024, 1)
    out[f"{prefix}anon_gui_mib"] = round(anon_kib(gui_pids) / 1024, 1)
    out[f"{prefix}anon_headless_mib"] = round(anon_kib(descendants(hl.pid)) / 1024, 1)


def tracking_run(rig, binary, headless, user, tag, settle=RUN_SECONDS):
    """For `binary` started as a user starts it (signed in, main window shown, its timer running from
    the tray), the headless host tracking beside it: PSS after `settle` seconds and CPU over
    CPU_SECONDS with the main window shown; then the window closed through the window manager and,
    once the app has let its page go, PSS and CPU again ("hidden_" figures)."""
    out = {}
    log = open(os.path.join(rig.work, f"run-{tag}.log"), "w")
    os.environ["KELVORA_PAGE_GRACE"] = BENCH_PAGE_GRACE
    try:
        app, _ = start_signed_in(rig, binary, log)
    finally:
        del os.environ["KELVORA_PAGE_GRACE"]
    hl = start_headless(rig, headless, user, tag)

    time.sleep(settle)
    pss_now(app, hl, out, "")
    cpu_span(app, hl, out, "")

    close_main()
    time.sleep(float(BENCH_PAGE_GRACE) + 5)
    pss_now(app, hl, out, "hidden_")
    cpu_span(app, hl, out, "hidden_")

    hl.stdin.close()
    hl.wait(10)
    app.terminate()
    app.wait(10)
    time.sleep(1)
    return out


def close_main():
    """Closes the main window through the window manager's close request, as a user does."""
    subprocess.run(["wmctrl", "-c", "Kelvora"], check=False)


def start_signed_in(rig, binary, user_log, extra=()):
    """Starts `binary` as a user starts it (signed in, main window shown) with its timer running from
    the tray; returns the process and the tray item."""
    app = subprocess.Popen([binary, "--data-dir", rig.data_dir, "--origin", rig.origin, *extra],
                           stdin=subprocess.DEVNULL, stdout=user_log, stderr=subprocess.STDOUT)
    item = rig.tray_item()
    # The headless host tracks on the same account: a start's import of today's sessions may bring
    # one of its sessions in as running, and the timer then runs already.
    ready = wait_for(lambda: {("Start Timer", True), ("Stop Timer", True)} & set(item.labels()), 40,
                     "the signed-in tray menu")
    if ("Start Timer", True) in ready:
        item.click("Start Timer")
    wait_for(lambda: ("Stop Timer", True) in item.labels(), 10, "the timer running")
    return app, item


def start_headless(rig, headless, user, tag):
    """The headless host in its own data folder, the same account signed in, its timer running."""
    hdata = os.path.join(rig.work, f"headless-data-{tag}")
    hl = subprocess.Popen([headless, "--data-dir", hdata, "--origin", rig.origin], stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    hl.stdin.write(json.dumps({"id": 1, "cmd": "login", "args": {"user": user}}) + "\n")
    hl.stdin.write(json.dumps({"id": 2, "cmd": "start_timer", "args": {}}) + "\n")
    hl.stdin.flush()
    return hl


def soak(rig, binary, headless, user, shown_minutes, hidden_minutes, every_s=30.0):
    """Tracking with the main window shown for `shown_minutes`, then closed to the tray for
    `hidden_minutes`: the PSS of the app (all its processes) and of the headless host beside it every
    `every_s` seconds, and the growth of each phase in MiB per hour (a line fitted through the phase's
    readings after its first two minutes). The pointer moves at each reading, as a person at work
    moves it: with no input at all the idle gap nears, and the app makes the idle window's page
    ahead, which a working day does not see."""
    log = open(os.path.join(rig.work, "soak.log"), "w")
    app, _ = start_signed_in(rig, binary, log)
    hl = start_headless(rig, headless, user, "soak")
    curve = []
    started = time.monotonic()
    try:
        for phase, minutes in (("shown", shown_minutes), ("hidden", hidden_minutes)):
            if phase == "hidden":
                close_main()
            phase_start = time.monotonic()
            while time.monotonic() - phase_start < minutes * 60:
                gui, headless_pids = descendants(app.pid), descendants(hl.pid)
                curve.append({"phase": phase, "t_s": round(time.monotonic() - started, 1),
                              "gui_mib": round(pss_kib(gui) / 1024, 1),
                              "headless_mib": round(pss_kib(headless_pids) / 1024, 1),
                              "gui_uss_mib": round(uss_kib(gui) / 1024, 1),
                              "headless_uss_mib": round(uss_kib(headless_pids) / 1024, 1),
                              "gui_anon_mib": round(anon_kib(gui) / 1024, 1),
                              "headless_anon_mib": round(anon_kib(headless_pids) / 1024, 1),
                              "gui_anon_by_process_mib": anon_by_process_mib(gui)})
                print(json.dumps(curve[-1]), flush=True)
                nudge()
                time.sleep(every_s)
    finally:
        hl.stdin.close()
        hl.wait(10)
        app.terminate()
        app.wait(10)

    def slope(points, key):
        start = points[0]["t_s"] + 120 if points else 0
        pts = [(p["t_s"], p[key]) for p in points if p["t_s"] >= start]
        if len(pts) < 3:
            return None
        mx = sum(t for t, _ in pts) / len(pts)
        my = sum(v for _, v in pts) / len(pts)
        var = sum((t - mx) ** 2 for t, _ in pts)
        return round(3600.0 * sum((t - mx) * (v - my) for t, v in pts) / var, 2) if var else None

    out = {"curve": curve}
    for phase in ("shown", "hidden"):
        points = [p for p in curve if p["phase"] == phase]
        for key in ("gui_mib", "headless_mib", "gui_uss_mib", "headless_uss_mib", "gui_anon_mib",
                    "headless_anon_mib"):
            out[f"{phase}_{key}_per_hour"] = slope(points, key)
    return out


# Seconds a hidden window of the app under test keeps its page here (the default is a minute; the
# state after it is what a user leaves the app in most of the day). An earlier binary ignores it.
BENCH_PAGE_GRACE = os.environ.get("BENCH_PAGE_GRACE", "10")


# Rounds of the windows' times in --windows (the binaries taking turns, the first of each round
# alternating: give an even number against an earlier binary; medians printed).
WINDOW_ROUNDS = int(os.environ.get("WINDOW_ROUNDS", "1"))
# Seconds from the tray menu's opening to the click on Quit (a person moving to the item).
QUIT_REACH_SECONDS = float(os.environ.get("QUIT_REACH_SECONDS", "0.6"))


def tray_start(rig, binary, log_name, extra=()):
    """Seconds from exec of a signed-in app to its tray item on the bus with the signed-in menu."""
    import dbus

    bus = dbus.SessionBus()
    watcher = bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")
    before = set(str(i) for i in watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                                             dbus_interface=dbus.PROPERTIES_IFACE))
    with open(os.path.join(rig.work, log_name), "w") as log:
        started = time.monotonic()
        process = subprocess.Popen([binary, *extra, "--data-dir", rig.data_dir, "--origin", rig.origin],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def signed_in():
            items = [str(i) for i in watcher.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems",
                                                 dbus_interface=dbus.PROPERTIES_IFACE)]
            fresh = [i for i in items if i not in before and bus.name_has_owner(i.split("/", 1)[0])]
            if not fresh:
                return False
            service, path = fresh[-1].split("/", 1)
            from rig import TrayItem
            return any(label.startswith("Logged in as") for label, _ in TrayItem(bus, service, "/" + path).labels())

        wait_for(signed_in, 30, "the signed-in tray item", interval=0.005)
        elapsed = time.monotonic() - started
    process.terminate()
    process.wait(10)
    time.sleep(0.5)
    return elapsed


def page_start(rig, binary, log_name, drawn_too=True):
    """Seconds from exec of a signed-in app to its main window's page loaded, and (unless not
    `drawn_too`, then None) to the window shown with that page drawn."""
    log_path = os.path.join(rig.work, log_name)
    with open(log_path, "w") as log:
        started = time.monotonic()
        process = subprocess.Popen([binary, "--data-dir", rig.data_dir, "--origin", rig.origin],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: 'Shell: window "main" loaded its page' in open(log_path).read(), 30, "the main page",
                 interval=0.005)
        loaded = time.monotonic() - started
        drawn = None
        if drawn_too:
            wait_for(lambda: window_drawn("Kelvora"), 30, "the main window drawn", interval=0.01)
            drawn = time.monotonic() - started
    process.terminate()
    process.wait(10)
    if drawn_too:
        time.sleep(0.5)
    return loaded, drawn


def background_pss(rig, binary, headless, user, tag, settle=8.0):
    """PSS of a signed-in app started with --background (as at sign-in: no window shown, ever),
    all its processes, beside the headless host signed in and idle over the same span; and which
    of the web engine's libraries the app has mapped."""
    with open(os.path.join(rig.work, f"background-{tag}.log"), "w") as log:
        app = subprocess.Popen([binary, "--background", "--data-dir", rig.data_dir, "--origin", rig.origin],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        # A folder of its own: the start measurement takes "headless-start" to be signed in.
        hdata = os.path.join(rig.work, f"headless-background-{tag}")
        hl = subprocess.Popen([headless, "--data-dir", hdata, "--origin", rig.origin], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        time.sleep(settle)
        pids = descendants(app.pid)
        out = {"background_pss_gui_mib": round(pss_kib(pids) / 1024, 1),
               "background_pss_headless_mib": round(pss_kib(descendants(hl.pid)) / 1024, 1),
               "background_processes": names(pids),
               "background_engine_mapped": bool(Rig.engine_mapped(app.pid))}
        app.terminate()
        app.wait(10)
        hl.stdin.close()
        hl.wait(10)
    time.sleep(0.5)
    return out


def headless_tray_start(rig, headless, user):
    """Seconds from exec of the headless host, signed in, to its first signed-in tray line."""
    hdata = os.path.join(rig.work, "headless-start")
    if not os.path.exists(hdata):  # signed in once, as the desktop app's data folder is
        hl = subprocess.Popen([headless, "--data-dir", hdata, "--origin", rig.origin], stdin=subprocess.PIPE,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        hl.communicate(json.dumps({"id": 1, "cmd": "login", "args": {"user": user}}) + "\n", timeout=20)
    started = time.monotonic()
    hl = subprocess.Popen([headless, "--data-dir", hdata, "--origin", rig.origin], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in hl.stdout:
        if line.startswith('{"tray"') and "Logged in as" in line:
            break
    elapsed = time.monotonic() - started
    hl.stdin.close()
    hl.wait(10)
    return elapsed


def window_drawn(title):
    """Whether the window `title` is shown with its page drawn: many colours in its area (an empty
    window, or one whose page is not painted yet, is one flat colour)."""
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True,
                         text=True).stdout.split()
    if not ids:
        return False
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[-1]], capture_output=True,
                         text=True).stdout
    g = dict(line.split("=", 1) for line in out.split() if "=" in line)
    Gdk.init([])
    root = Gdk.get_default_root_window()
    pixbuf = Gdk.pixbuf_get_from_window(root, int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"]))
    if pixbuf is None:
        return False
    data, stride, n = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    colours = set()
    for y in range(0, pixbuf.get_height(), 3):
        for x in range(0, pixbuf.get_width(), 3):
            i = y * stride + x * n
            colours.add(bytes(data[i:i + 3]))
    return len(colours) >= 24


def nudge():
    subprocess.run(["xdotool", "mousemove_relative", "--", "40", "30"], check=True)
    subprocess.run(["xdotool", "mousemove_relative", "--", "-40", "-30"], check=True)


def time_to_drawn(title, act, timeout=20):
    """Seconds from `act()` to the window `title` shown and drawn (polled every 10 ms)."""
    started = time.monotonic()
    act()
    wait_for(lambda: window_drawn(title), timeout, f"the window {title!r} drawn", interval=0.01)
    return time.monotonic() - started


def window_times(rig, binary, tag):
    """The idle window's time from the idle gap's detection (the first input after it) to drawn, and
    the pending-uploads window's from Quit in the tray to drawn; both with the main window closed to
    the tray long enough that the app under test let its page go. The idle gap needs the automation
    clock, whose WebDriver session keeps the web context (and its network process); the Quit is
    measured without automation, so there the web engine starts from nothing."""
    out = {}
    os.environ["KELVORA_PAGE_GRACE"] = BENCH_PAGE_GRACE
    try:
        rig.start_app(binary=binary)
        wait_for(lambda: rig.css(".project-row"), 20, "the project list")
        wait_for(lambda: "ok" in rig.invoke("start_timer"), 10, "the timer")
        nudge()
        rig.invoke("automation:pass-time", {"seconds": 301})
        close_main()
        time.sleep(float(BENCH_PAGE_GRACE) + 4)
        out["idle_window_drawn_s"] = round(time_to_drawn("Idle time alert", nudge), 3)
    finally:
        pid = rig.app_pid()
        try:
            rig.driver.quit()
        except Exception:
            pass
        rig.driver = None
        if pid and os.path.exists(f"/proc/{pid}"):
            os.kill(pid, 15)
            wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 10, f"the app ({tag}) to end")
        time.sleep(1)
    try:
        with open(os.path.join(rig.work, f"quit-{tag}.log"), "w") as log:
            app = subprocess.Popen([binary, "--data-dir", rig.data_dir, "--origin", rig.origin],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            item = rig.tray_item()
            wait_for(lambda: ("Quit", True) in item.labels(), 20, "the tray menu")
            wait_for(lambda: window_drawn("Kelvora"), 30, "the main window drawn")
            rig.queue_screenshots(2)
            close_main()
            time.sleep(float(BENCH_PAGE_GRACE) + 4)
            out["quit_window_drawn_s"] = round(time_to_drawn("Pending Uploads", lambda: item.click("Quit")), 3)
            # As a person quits: the panel opens the menu (AboutToShow, "opened"), and Quit is clicked
            # a moment later, the time it takes to reach the item.
            subprocess.run(["wmctrl", "-c", "Pending Uploads"], check=True)
            time.sleep(float(BENCH_PAGE_GRACE) + 4)
            item.open_menu()
            time.sleep(QUIT_REACH_SECONDS)
            out["quit_window_drawn_menu_s"] = round(
                time_to_drawn("Pending Uploads", lambda: item.click("Quit")), 3)
            # From the main window shown (its page, and so the web engine, exists).
            subprocess.run(["wmctrl", "-c", "Pending Uploads"], check=True)
            time.sleep(float(BENCH_PAGE_GRACE) + 4)
            show = next(label for label, _ in item.labels() if label.startswith("Show"))
            item.click(show)
            wait_for(lambda: window_drawn("Kelvora"), 30, "the main window drawn again")
            time.sleep(1)
            item.open_menu()
            time.sleep(QUIT_REACH_SECONDS)
            out["quit_window_drawn_main_shown_s"] = round(
                time_to_drawn("Pending Uploads", lambda: item.click("Quit")), 3)
            with rig.db() as db:
                db.execute("DELETE FROM pending_screenshots")
            app.terminate()
            app.wait(10)
    finally:
        del os.environ["KELVORA_PAGE_GRACE"]
        time.sleep(1)
    return out


def start_times(rig, binaries):
    """Cold start of each binary (the page cache dropped before each), then WARM_STARTS warm starts
    of each, the binaries taking turns so that a drift in the machine's load falls on all of them."""
    out = {tag: {} for tag, _ in binaries}
    for tag, path in binaries:
        out[tag]["cold_is_page_cache_dropped"] = drop_caches()
        out[tag]["start_cold_s"] = round(timed_start(rig, path, f"cold-{tag}.log"), 3)
    warm = {tag: [] for tag, _ in binaries}
    for i in range(WARM_STARTS):
        for tag, path in binaries:
            warm[tag].append(timed_start(rig, path, f"warm{i}-{tag}.log"))
    for tag, _ in binaries:
        out[tag]["start_warm_s_median"] = round(statistics.median(warm[tag]), 3)
        out[tag]["start_warm_s_all"] = [round(w, 3) for w in warm[tag]]
    return out


def soak_main(build_dir, shown_minutes, hidden_minutes):
    binary = os.path.join(build_dir, "src", "app", "kelvora")
    headless = os.path.join(build_dir, "src", "app", "kelvora-headless")
    rig = Rig(build_dir, "soak")
    try:
        user = rig.sign_in_and_quit()
        out = soak(rig, binary, headless, user, shown_minutes, hidden_minutes)
    finally:
        rig.close()
        rig.keep_or_remove(False)
    print(json.dumps({k: v for k, v in out.items() if k != "curve"}))
    for key, what in (("mib", "PSS"), ("uss_mib", "USS"), ("anon_mib", "anonymous")):
        print("gui_bench soak: {} growth, MiB per hour: shown {} (headless {}), hidden {} (headless {})".format(
            what, out[f"shown_gui_{key}_per_hour"], out[f"shown_headless_{key}_per_hour"],
            out[f"hidden_gui_{key}_per_hour"], out[f"hidden_headless_{key}_per_hour"]))
    return 0


def windows_main(build_dir, against):
    """Only the windows' times to drawn, for the build's app and, when given, an earlier binary."""
    binaries = [("ours", os.path.join(build_dir, "src", "app", "kelvora"))] + ([("against", against)] if against else [])
    rig = Rig(build_dir, "bench-windows")
    rounds = {tag: [] for tag, _ in binaries}
    try:
        rig.sign_in_and_quit()
        for round_no in range(WINDOW_ROUNDS):  # the binaries taking turns
            # Which one goes first alternates: the first of a round came out slower (about 0.1 s on
            # the idle window, whichever binary it was), so an even number of rounds is fair.
            for tag, path in (binaries if round_no % 2 == 0 else binaries[::-1]):
                rounds[tag].append(window_times(rig, path, f"{tag}-{round_no}"))
    finally:
        rig.close()
        rig.keep_or_remove(False)
    # Each figure the median of the rounds.
    results = {tag: {key: statistics.median(r[key] for r in runs) for key in runs[0]} for tag, runs in rounds.items()}
    for tag, runs in rounds.items():
        print(f"gui_bench [{tag}] rounds: {runs}")
    for tag, r in results.items():
        print(f"gui_bench [{tag}]: idle window drawn {r['idle_window_drawn_s']} s, "
              f"pending-uploads window drawn {r['quit_window_drawn_s']} s (Quit alone), "
              f"{r['quit_window_drawn_menu_s']} s (Quit after the menu opened), "
              f"{r['quit_window_drawn_main_shown_s']} s (main window shown)")
    return 0


def hidden_main(build_dir, against):
    """The app process's memory (the process started; its interface process is counted in the totals)
    in three states, mapping by mapping, with the headless host tracking beside it: started with
    --background (no window ever), the main window shown from the tray, and closed through the
    window manager past the grace time (BENCH_PAGE_GRACE); for the build's app and, when given, an
    earlier binary."""
    binaries = [("ours", os.path.join(build_dir, "src", "app", "kelvora"))] + ([("against", against)] if against else [])
    headless = os.path.join(build_dir, "src", "app", "kelvora-headless")
    rig = Rig(build_dir, "bench-hidden")
    results = {}
    try:
        user = rig.sign_in_and_quit()
        for tag, binary in binaries:
            log = open(os.path.join(rig.work, f"hidden-{tag}.log"), "w")
            os.environ["KELVORA_PAGE_GRACE"] = BENCH_PAGE_GRACE
            try:
                app, item = start_signed_in(rig, binary, log, ["--background"])
            finally:
                del os.environ["KELVORA_PAGE_GRACE"]
            hl = start_headless(rig, headless, user, f"hidden-{tag}")
            phases = {}

            def measure(phase):
                time.sleep(3)
                out = {}
                pss_now(app, hl, out, "")
                out["ui_pss_mib"] = round(pss_kib([app.pid]) / 1024, 1)
                out["maps"] = smaps_by_mapping(app.pid)
                phases[phase] = out

            time.sleep(5)
            measure("background")
            show = next(label for label, _ in item.labels() if label.startswith("Show"))
            item.click(show)
            wait_for(lambda: window_drawn("Kelvora"), 30, "the main window drawn")
            time.sleep(5)
            measure("shown")
            close_main()
            time.sleep(float(BENCH_PAGE_GRACE) + 5)
            measure("hidden")
            # Shown again and hidden again: what a second round leaves.
            item.click(show)
            wait_for(lambda: window_drawn("Kelvora"), 30, "the main window drawn again")
            time.sleep(3)
            close_main()
            time.sleep(float(BENCH_PAGE_GRACE) + 5)
            measure("hidden_again")
            hl.stdin.close()
            hl.wait(10)
            app.terminate()
            app.wait(10)
            results[tag] = phases
            time.sleep(1)
    finally:
        rig.close()
        rig.keep_or_remove(False)
    for tag, phases in results.items():
        for phase, r in phases.items():
            print(f"gui_bench [{tag}] {phase}: all processes PSS {r['pss_gui_mib']} MiB, app process {r['ui_pss_mib']} MiB "
                  f"(headless {r['pss_headless_mib']} MiB, all x{r['pss_gui_mib'] / max(r['pss_headless_mib'], 0.1):.2f}); "
                  f"USS {r['uss_gui_mib']} MiB (headless {r['uss_headless_mib']} MiB, "
                  f"x{r['uss_gui_mib'] / max(r['uss_headless_mib'], 0.1):.2f}); processes {r['processes']}")
        base, hidden = phases["background"]["maps"], phases["hidden"]["maps"]
        rows = sorted(((hidden.get(k, (0, 0))[0] - base.get(k, (0, 0))[0], k) for k in set(base) | set(hidden)),
                      reverse=True)
        print(f"gui_bench [{tag}] app process, hidden past the grace against --background, KiB PSS (private dirty):")
        for delta, k in rows[:25]:
            print(f"    {delta:+7d}  {k}  ({base.get(k, (0, 0))[0]} -> {hidden.get(k, (0, 0))[0]}, dirty "
                  f"{base.get(k, (0, 0))[1]} -> {hidden.get(k, (0, 0))[1]})")
    return 0


def tray_main(build_dir, against):
    """Only the warm start to the signed-in tray item (WARM_STARTS pairs, the binaries taking turns,
    the headless host's beside them), the warm start to the main page loaded and drawn, and the
    --background PSS."""
    binaries = [("ours", os.path.join(build_dir, "src", "app", "kelvora"))] + ([("against", against)] if against else [])
    headless = os.path.join(build_dir, "src", "app", "kelvora-headless")
    rig = Rig(build_dir, "bench-tray")
    tray = {tag: [] for tag, _ in binaries}
    tray_bg = {tag: [] for tag, _ in binaries}
    loaded = {tag: [] for tag, _ in binaries}
    drawn = {tag: [] for tag, _ in binaries}
    headless_tray, background = [], {}
    try:
        user = rig.sign_in_and_quit()
        for i in range(WARM_STARTS):
            for tag, path in (binaries if i % 2 == 0 else binaries[::-1]):  # first in turn alternating
                tray[tag].append(tray_start(rig, path, f"tray{i}-{tag}.log"))
                tray_bg[tag].append(tray_start(rig, path, f"tray-bg{i}-{tag}.log", ["--background"]))
                page = page_start(rig, path, f"page{i}-{tag}.log")
                loaded[tag].append(page[0])
                drawn[tag].append(page[1])
            headless_tray.append(headless_tray_start(rig, headless, user))
        for tag, path in binaries:
            background[tag] = background_pss(rig, path, headless, user, tag)
    finally:
        rig.close()
        rig.keep_or_remove(False)
    for tag, _ in binaries:
        print(f"gui_bench [{tag}]: warm to signed-in tray {statistics.median(tray[tag]):.3f} s "
              f"{[round(t, 3) for t in tray[tag]]} (headless {statistics.median(headless_tray):.3f} s); "
              f"--background PSS {background[tag]['background_pss_gui_mib']} MiB (headless idle "
              f"{background[tag]['background_pss_headless_mib']} MiB), web engine mapped: "
              f"{background[tag]['background_engine_mapped']}")
        print(f"gui_bench [{tag}] --background: warm to signed-in tray {statistics.median(tray_bg[tag]):.3f} s "
              f"{[round(t, 3) for t in tray_bg[tag]]}")
        print(f"gui_bench [{tag}]: warm to main page loaded {statistics.median(loaded[tag]):.3f} s "
              f"{[round(t, 3) for t in loaded[tag]]}, drawn {statistics.median(drawn[tag]):.3f} s "
              f"{[round(t, 3) for t in drawn[tag]]}")
    if against:
        for what, figures in (("", tray), (" (--background)", tray_bg), (" main page loaded", loaded),
                              (" main page drawn", drawn)):
            ratios = [b / max(a, 1e-3) for a, b in zip(figures["ours"], figures["against"])]
            print(f"gui_bench: against/ours warm to{'' if 'main' in what else ' tray'}{what} "
                  f"x{statistics.median(ratios):.2f} (median of the pairs)")
    return 0


def main():
    if len(sys.argv) > 2 and sys.argv[2] == "--tray":
        return tray_main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None)
    if len(sys.argv) > 2 and sys.argv[2] == "--windows":
        return windows_main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None)
    if len(sys.argv) > 2 and sys.argv[2] == "--hidden":
        return hidden_main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else None)
    if len(sys.argv) > 2 and sys.argv[2] == "--soak":
        minutes = [float(m) for m in sys.argv[3:5]] or [30.0, 30.0]
        return soak_main(os.path.abspath(sys.argv[1]), minutes[0], minutes[-1])
    build_dir = os.path.abspath(sys.argv[1])
    binary = os.path.join(build_dir, "src", "app", "kelvora")
    headless = os.path.join(build_dir, "src", "app", "kelvora-headless")
    # A second binary (an earlier build) measured the same way in the same run, for before/after ratios.
    against = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    binaries = [("ours", binary)] + ([("against", against)] if against else [])
    rig = Rig(build_dir, "bench")
    results = {tag: {} for tag, _ in binaries}
    try:
        # ---- start time, each binary in turn ------------------------------------------------------
        # One untimed start first: the session's own services (the accessibility bus and its
        # registry) are started on the first use, a cost of the session and not of whichever binary
        # happens to be measured first.
        timed_start(rig, binary, "session-warm-up.log")
        for tag, figures in start_times(rig, binaries).items():
            results[tag].update(figures)

        # ---- sign in once through the interface, then the app as a user starts it ----------------
        user = rig.sign_in_and_quit()
        print(json.dumps(results), flush=True)

        # The binaries take turns, ROUNDS times: a drift in the machine's load then falls on both,
        # and the CPU ratio is taken round by round. PSS is read in each binary's first round only
        # (alone on the machine; a neighbour mapping the same libraries would lower it).
        for round_no in range(ROUNDS):
            for tag, path in binaries:
                run = tracking_run(rig, path, headless, user, f"{tag}-{round_no}",
                                   RUN_SECONDS if round_no == 0 else min(RUN_SECONDS, 10.0))
                if round_no == 0:
                    results[tag].update(run)
                for key in ("cpu_gui_percent_of_core", "cpu_headless_percent_of_core",
                            "hidden_cpu_gui_percent_of_core", "hidden_cpu_headless_percent_of_core"):
                    results[tag].setdefault(key + "_rounds", []).append(run[key])
        # ---- start to the signed-in tray item, the binaries taking turns; the headless host's too --
        tray = {tag: [] for tag, _ in binaries}
        headless_tray = []
        for i in range(WARM_STARTS):
            for tag, path in binaries:
                tray[tag].append(tray_start(rig, path, f"tray{i}-{tag}.log"))
            headless_tray.append(headless_tray_start(rig, headless, user))
        for tag, path in binaries:
            results[tag].update(background_pss(rig, path, headless, user, tag))
        for tag, _ in binaries:
            results[tag]["tray_warm_s_median"] = round(statistics.median(tray[tag]), 3)
            results[tag]["tray_warm_s_all"] = [round(t, 3) for t in tray[tag]]
            results[tag]["headless_tray_warm_s_median"] = round(statistics.median(headless_tray), 3)

        # ---- the idle and pending-uploads windows' time to drawn --------------------------------
        for tag, path in binaries:
            results[tag].update(window_times(rig, path, tag))
        print(json.dumps(results), flush=True)

        for tag, _ in binaries:
            for key in ("cpu_gui_percent_of_core", "cpu_headless_percent_of_core",
                        "hidden_cpu_gui_percent_of_core", "hidden_cpu_headless_percent_of_core"):
                results[tag][key] = round(statistics.median(results[tag][key + "_rounds"]), 2)
    finally:
        rig.close()
        rig.keep_or_remove(False)

    print(json.dumps(results, indent=2))
    for tag, _ in binaries:
        r = results[tag]
        print(f"gui_bench [{tag}]: start cold {r['start_cold_s']:.3f} s, warm to main page "
              f"{r['start_warm_s_median']:.3f} s, warm to signed-in tray {r['tray_warm_s_median']:.3f} s "
              f"(headless {r['headless_tray_warm_s_median']:.3f} s); idle window drawn {r['idle_window_drawn_s']} s, "
              f"pending-uploads window drawn {r['quit_window_drawn_s']} s (Quit alone), "
              f"{r['quit_window_drawn_menu_s']} s (Quit after the menu opened), "
              f"{r['quit_window_drawn_main_shown_s']} s (main window shown)")
        print(f"gui_bench [{tag}] --background: PSS {r['background_pss_gui_mib']} MiB (headless idle "
              f"{r['background_pss_headless_mib']} MiB, x{r['background_pss_gui_mib'] / max(r['background_pss_headless_mib'], 0.1):.2f}); "
              f"web engine mapped: {r['background_engine_mapped']}")
        for prefix, what in (("", "shown"), ("hidden_", "hidden")):
            pss, hpss = r[prefix + "pss_gui_mib"], r[prefix + "pss_headless_mib"]
            cpu, hcpu = r[prefix + "cpu_gui_percent_of_core"], r[prefix + "cpu_headless_percent_of_core"]
            print(f"gui_bench [{tag}] {what}: PSS {pss} MiB (headless {hpss} MiB, x{pss / max(hpss, 0.1):.2f}); "
                  f"CPU {cpu} % of a core (headless {hcpu} %, x{cpu / max(hcpu, 0.01):.2f})")
    if against:
        ours, other = results["ours"], results["against"]

        def pair_ratios(key):
            return [b / max(a, 1e-3) for a, b in zip(ours[key], other[key])]

        print("gui_bench: against/ours (medians of the pairs' ratios where paired): "
              "warm start to main page x{:.2f}, to tray x{:.2f}; shown PSS x{:.2f}, CPU x{:.2f}; "
              "hidden PSS x{:.2f}, CPU x{:.2f}; idle window drawn x{:.2f}, pending-uploads window x{:.2f}".format(
                  statistics.median(pair_ratios("start_warm_s_all")), statistics.median(pair_ratios("tray_warm_s_all")),
                  other["pss_gui_mib"] / max(ours["pss_gui_mib"], 0.1),
                  statistics.median(pair_ratios("cpu_gui_percent_of_core_rounds")),
                  other["hidden_pss_gui_mib"] / max(ours["hidden_pss_gui_mib"], 0.1),
                  statistics.median(pair_ratios("hidden_cpu_gui_percent_of_core_rounds")),
                  other["idle_window_drawn_s"] / max(ours["idle_window_drawn_s"], 1e-3),
                  other["quit_window_drawn_s"] / max(ours["quit_window_drawn_s"], 1e-3)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
