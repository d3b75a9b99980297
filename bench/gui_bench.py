#!/usr/bin/env python3
"""Benchmark of the desktop app, side by side with the headless host in one run:
  - start: exec of `kelvora` to its main page loaded, cold (first start; the page cache dropped when
    the system allows it) and warm (later starts, median; against an earlier binary the two take
    turns and the ratio is the median of the pairs' ratios);
  - memory: PSS of the app plus its web processes after RUN_SECONDS (default 60) of a running timer
    with the main window shown; the headless host running the same timer beside it for scale;
  - CPU: share of one core over CPU_SECONDS (default 120) of tracking, app plus web processes, and
    the headless host over the same span; the median of ROUNDS (default 3) readings, the binaries
    taking turns, and against an earlier binary the median of the rounds' ratios.
usage: gui_bench.py BUILD_DIR [AGAINST_BINARY]   (inside scripts/with-test-services.sh; bench/gui_bench.sh
does both). With AGAINST_BINARY (an earlier build of `kelvora`) each figure is also taken for that
binary in the same run and the ratios printed."""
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


def thread_ticks(pid):
    """CPU ticks of each thread of `pid`, by thread name."""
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
            name = head.split("(", 1)[1]
            out[name] = out.get(name, 0) + int(fields[11]) + int(fields[12])
        except OSError:
            pass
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
    log_path = os.path.join(rig.work, log_name)
    with open(log_path, "w") as log:
        started = time.monotonic()
        process = subprocess.Popen([binary, "--data-dir", rig.data_dir, "--origin", rig.origin],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        wait_for(lambda: 'Shell: window "main" loaded its page' in open(log_path).read(), 30, "the main page",
                 interval=0.005)
        elapsed = time.monotonic() - started
    process.terminate()
    process.wait(10)
    return elapsed


def tracking_run(rig, binary, headless, user, tag, settle=RUN_SECONDS):
    """PSS after `settle` seconds of a running timer, then CPU over CPU_SECONDS, for `binary` started as
    a user starts it (signed in, main window shown), with the headless host tracking beside it."""
    out = {}
    log = open(os.path.join(rig.work, f"run-{tag}.log"), "w")
    app = subprocess.Popen([binary, "--data-dir", rig.data_dir, "--origin", rig.origin],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    item = rig.tray_item()
    wait_for(lambda: ("Start Timer", True) in item.labels(), 20, "the signed-in tray menu")
    item.click("Start Timer")
    wait_for(lambda: ("Stop Timer", True) in item.labels(), 10, "the timer running")

    # The headless host beside it, its own data folder, the same account, its timer running.
    hdata = os.path.join(rig.work, f"headless-data-{tag}")
    hl = subprocess.Popen([headless, "--data-dir", hdata, "--origin", rig.origin], stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    hl.stdin.write(json.dumps({"id": 1, "cmd": "login", "args": {"user": user}}) + "\n")
    hl.stdin.write(json.dumps({"id": 2, "cmd": "start_timer", "args": {}}) + "\n")
    hl.stdin.flush()

    time.sleep(settle)
    gui_pids = descendants(app.pid)
    out["processes"] = {f"{n}[{p}]": round(pss_kib([p]) / 1024, 1) for p, n in zip(gui_pids, names(gui_pids))}
    out["pss_gui_mib"] = round(pss_kib(gui_pids) / 1024, 1)
    out["pss_headless_mib"] = round(pss_kib(descendants(hl.pid)) / 1024, 1)

    pids = descendants(app.pid)
    per_before = {p: cpu_ticks([p]) for p in pids}
    threads_before = {p: thread_ticks(p) for p in pids}
    gui_before, hl_before, t0 = cpu_ticks(pids), cpu_ticks([hl.pid]), time.monotonic()
    time.sleep(CPU_SECONDS)
    gui_after, hl_after, t1 = cpu_ticks(descendants(app.pid)), cpu_ticks([hl.pid]), time.monotonic()
    span = t1 - t0
    # Where the time went: each process, and its busiest threads.
    out["cpu_percent_by_process"] = {}
    for p, n in zip(pids, names(pids)):
        share = round(100.0 * (cpu_ticks([p]) - per_before[p]) / CLOCK_TICKS / span, 2)
        after = thread_ticks(p)
        busiest = sorted(((after[t] - threads_before[p].get(t, 0), t) for t in after), reverse=True)[:4]
        out["cpu_percent_by_process"][f"{n}[{p}]"] = {
            "total": share,
            "threads": {t: round(100.0 * d / CLOCK_TICKS / span, 2) for d, t in busiest if d > 0}}
    out["cpu_gui_percent_of_core"] = round(100.0 * (gui_after - gui_before) / CLOCK_TICKS / span, 2)
    out["cpu_headless_percent_of_core"] = round(100.0 * (hl_after - hl_before) / CLOCK_TICKS / span, 2)
    out["cpu_span_s"] = round(span, 1)

    hl.stdin.close()
    hl.wait(10)
    app.terminate()
    app.wait(10)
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


def main():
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
        rig.start_app()
        rig.sign_in_demo()
        user = rig.invoke("check_auth")["ok"]
        print(json.dumps(results), flush=True)
        pid = rig.app_pid()
        try:
            rig.driver.quit()  # the app hides its windows instead of closing them
        except Exception:
            pass
        rig.driver = None
        if pid and os.path.exists(f"/proc/{pid}"):
            os.kill(pid, 15)
            wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 10, "the automated app to end")
        time.sleep(1)

        # The binaries take turns, ROUNDS times: a drift in the machine's load then falls on both,
        # and the CPU ratio is taken round by round. PSS is read in each binary's first round only
        # (alone on the machine; a neighbour mapping the same libraries would lower it).
        for round_no in range(ROUNDS):
            for tag, path in binaries:
                run = tracking_run(rig, path, headless, user, f"{tag}-{round_no}",
                                   RUN_SECONDS if round_no == 0 else min(RUN_SECONDS, 10.0))
                if round_no == 0:
                    results[tag].update(run)
                results[tag].setdefault("cpu_rounds", []).append(run["cpu_gui_percent_of_core"])
                results[tag].setdefault("cpu_headless_rounds", []).append(run["cpu_headless_percent_of_core"])
        for tag, _ in binaries:
            results[tag]["cpu_gui_percent_of_core"] = round(statistics.median(results[tag]["cpu_rounds"]), 2)
            results[tag]["cpu_headless_percent_of_core"] = round(
                statistics.median(results[tag]["cpu_headless_rounds"]), 2)
    finally:
        rig.close()
        rig.keep_or_remove(False)

    print(json.dumps(results, indent=2))
    for tag, _ in binaries:
        r = results[tag]
        ratio = r["pss_gui_mib"] / max(r["pss_headless_mib"], 0.1)
        print(f"gui_bench [{tag}]: start cold {r['start_cold_s']:.3f} s, warm {r['start_warm_s_median']:.3f} s; "
              f"PSS {r['pss_gui_mib']} MiB (headless {r['pss_headless_mib']} MiB, x{ratio:.1f}); "
              f"CPU {r['cpu_gui_percent_of_core']} % of a core (headless {r['cpu_headless_percent_of_core']} %)")
    if against:
        ours, other = results["ours"], results["against"]
        cpu_ratios = [b / max(a, 0.01) for a, b in zip(ours["cpu_rounds"], other["cpu_rounds"])]
        start_ratios = [b / max(a, 1e-3) for a, b in zip(ours["start_warm_s_all"], other["start_warm_s_all"])]
        print("gui_bench: against/ours: warm start x{:.2f}, PSS x{:.2f}, CPU x{:.2f} (medians of the pairs' "
              "ratios: starts {}, CPU rounds {})".format(
                  statistics.median(start_ratios),
                  other["pss_gui_mib"] / max(ours["pss_gui_mib"], 0.1),
                  statistics.median(cpu_ratios), [round(r, 2) for r in start_ratios],
                  [round(r, 2) for r in cpu_ratios]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
