#!/usr/bin/env python3
"""The shown window's cost, beside the floor WebKit itself sets: memory (PSS of every process) and CPU
(share of one core, by process and thread, with each thread's wake-ups per second; and the PSS the processes would have with no other web engine
running on the machine, pss_alone_mib) of
  - "ours": the build's app, signed in, its main window shown and a timer running;
  - "against": the same for an earlier binary (AGAINST_BINARY), when given;
  - "floor-blank": a plain WebKitGTK view (bench_webkit_floor) on an empty page, the engine's defaults;
  - "floor-tick": the same view on a page whose one text node changes each second (its own interval);
  - "floor-push": the text changed by one script evaluation a second from the UI process, with the
    settings the app gives its views (as the app's core pushes its once-a-second event);
  - "floor-call": the same, the text handed as the argument of one fixed function (as the app's windows
    get their events) instead of a script made for each second.
Each subject runs alone in its turn; the subjects take turns ROUNDS times (default 2), so that a drift
in the machine's load falls on all of them, and each one's ratios to the first subject are taken round
by round.
  SETTLE_SECONDS (20) from the window shown to the PSS reading; CPU_SECONDS (60) one CPU reading;
  SUBJECTS (all of the above) a comma-separated choice.
usage: shown_bench.py BUILD_DIR [AGAINST_BINARY | TAG=BINARY ...]  (inside scripts/with-test-services.sh; bench/shown_bench.sh)
  TAG=ours is the build's binary again, e.g. with ENV_TAG="JSC_useJIT=0" for a variant."""
import json
import os
from array import array
from collections import Counter
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gui_bench import CLOCK_TICKS, anon_kib, cpu_ticks, descendants, names, pss_kib, start_signed_in, threads  # noqa: E402
from rig import Rig, wait_for  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "2"))
SETTLE_SECONDS = float(os.environ.get("SETTLE_SECONDS", "20"))
CPU_SECONDS = float(os.environ.get("CPU_SECONDS", "60"))


PAGE = os.sysconf("SC_PAGE_SIZE")


def _resident_spans(pid):
    """(start, end) of each mapping of `pid` that has resident pages."""
    out, start, end = [], 0, 0
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(None, 1)[0]
            if first == "Rss:":
                if int(line.split()[1]) > 0:
                    out.append((start, end))
            elif "-" in first and not first.endswith(":"):
                low, high = first.split("-")
                start, end = int(low, 16), int(high, 16)
    return out


def _frames(pids):
    """How many times `pids` map each physical page (by frame number) that is resident now."""
    frames, mask, chunk = Counter(), (1 << 55) - 1, 1 << 20  # pages read at once
    for pid in pids:
        try:
            spans = _resident_spans(pid)
            pagemap = open(f"/proc/{pid}/pagemap", "rb")
        except OSError:
            continue  # ended meanwhile
        with pagemap:
            for start, end in spans:
                for first in range(start // PAGE, end // PAGE, chunk):
                    count = min(chunk, end // PAGE - first)
                    try:
                        pagemap.seek(first * 8)
                        data = pagemap.read(count * 8)
                    except OSError:
                        break  # a mapping the kernel does not describe ([vsyscall])
                    entries = array("Q")
                    entries.frombytes(data[:len(data) // 8 * 8])
                    frames.update(e & mask for e in entries if e >> 63)
    return frames


def neighbours(pids):
    """Other processes of a web engine or of this app on the machine (other runs, other checkouts):
    those whose share of the libraries PSS must not count."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in pids:
            try:
                name = open(f"/proc/{entry}/comm").read().strip()
            except OSError:
                continue
            if name.startswith(("WebKit", "kelvora", "bench_webkit_fl", "WebKitWebDriver")):
                out.append(int(entry))
    return out


def pss_alone_mib(pids):
    """The PSS `pids` would have if no other web engine or app process ran on the machine: each page
    divided among its mappings less those of neighbours(). Reads page frames (/proc/PID/pagemap,
    /proc/kpagecount): root only; None without them."""
    if not os.access("/proc/kpagecount", os.R_OK):
        return None
    ours, theirs = _frames(pids), _frames(neighbours(pids))
    total = 0.0
    with open("/proc/kpagecount", "rb") as counts:
        for frame, mapped_here in ours.items():
            counts.seek(frame * 8)
            mapped = int.from_bytes(counts.read(8), "little")
            total += mapped_here / max(mapped - theirs.get(frame, 0), mapped_here)
    return round(total * PAGE / 2**20, 1)


def measure(root_pid):
    """PSS after SETTLE_SECONDS, then CPU over CPU_SECONDS, of `root_pid` and its descendants."""
    time.sleep(SETTLE_SECONDS)
    pids = descendants(root_pid)
    out = {"pss_mib": round(pss_kib(pids) / 1024, 1),
           "pss_alone_mib": pss_alone_mib(pids),
           # Heaps and the script heap: what neither the neighbours nor the page cache move (the
           # libraries' part of PSS follows both: pages other processes brought into the page cache
           # get mapped in around each fault).
           "anon_mib": round(anon_kib(pids) / 1024, 1),
           "pss_by_process": {f"{n}": round(pss_kib([p]) / 1024, 1) for p, n in zip(pids, names(pids))}}
    before = {p: threads(p) for p in pids}
    total_before, t0 = cpu_ticks(pids), time.monotonic()
    time.sleep(CPU_SECONDS)
    total_after, t1 = cpu_ticks(pids), time.monotonic()
    span = t1 - t0
    out["cpu_percent"] = round(100.0 * (total_after - total_before) / CLOCK_TICKS / span, 2)
    by_process = out["cpu_by_process"] = {}
    for p, n in zip(pids, names(pids)):
        after = threads(p)
        by_name = {}  # threads of one name together (a pool's workers, "kelvora" for unnamed ones)
        for tid, (tname, ticks, switches) in after.items():
            was = before[p].get(tid, (tname, 0, 0))
            d, w = by_name.get(tname, (0, 0))
            by_name[tname] = (d + ticks - was[1], w + switches - was[2])
        rows = sorted(((d, w, t) for t, (d, w) in by_name.items()), reverse=True)
        by_process[n] = {
            "cpu": round(100.0 * sum(r[0] for r in rows) / CLOCK_TICKS / span, 2),
            "wakeups_per_s": round(sum(r[1] for r in rows) / span, 1),
            "threads": {f"{t}": [round(100.0 * d / CLOCK_TICKS / span, 2), round(w / span, 1)]
                        for d, w, t in rows[:8] if d > 0 or w > span}}
    return out


def run_app(rig, binary, tag, env=()):
    with open(os.path.join(rig.work, f"run-{tag}.log"), "w") as log:
        saved = {name: os.environ.get(name) for name, _ in env}
        os.environ.update(dict(env))
        try:
            app, _ = start_signed_in(rig, binary, log)
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        try:
            wait_for(lambda: 'window "main" loaded its page' in open(log.name).read(), 30, "the main page")
            return measure(app.pid)
        finally:
            app.terminate()
            app.wait(10)
            time.sleep(1)


def run_floor(rig, floor, args, tag):
    with open(os.path.join(rig.work, f"run-{tag}.log"), "w") as log:
        process = subprocess.Popen([floor, *args], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^WebKit floor$"],
                                            capture_output=True).returncode == 0, 20, "the floor's window")
            return measure(process.pid)
        finally:
            process.terminate()
            process.wait(10)
            time.sleep(1)


def main():
    build_dir = os.path.abspath(sys.argv[1])
    binary = os.path.join(build_dir, "src", "app", "kelvora")
    floor = os.path.join(build_dir, "bench", "bench_webkit_floor")
    subjects = {
        "ours": lambda rig, tag: run_app(rig, binary, tag),
        "floor-blank": lambda rig, tag: run_floor(rig, floor, ["--page", "blank"], tag),
        "floor-tick": lambda rig, tag: run_floor(rig, floor, ["--page", "tick"], tag),
        "floor-push": lambda rig, tag: run_floor(rig, floor, ["--page", "tick", "--push", "--app-settings"], tag),
        "floor-call": lambda rig, tag: run_floor(rig, floor, ["--page", "tick", "--push", "--call", "--app-settings"],
                                                 tag),
    }
    # Earlier binaries: PATH ("against") or TAG=PATH, as many as given; ENV_TAG (the tag's "-" as
    # "_") holds "NAME=VALUE ..." set for that subject only (a variant of the same binary).
    named = []
    for arg in sys.argv[2:]:
        tag, _, path = arg.rpartition("=")
        tag = tag or "against"
        named.append(tag)
        env = [tuple(a.split("=", 1)) for a in os.environ.get("ENV_" + tag.replace("-", "_"), "").split()]
        subjects[tag] = (lambda path, env: lambda rig, tag: run_app(rig, path, tag, env))(
            binary if path == "ours" else os.path.abspath(path), env)
    chosen = os.environ.get("SUBJECTS")
    order = [s for s in (chosen.split(",") if chosen else
                         ["ours", *named, "floor-blank", "floor-tick", "floor-push", "floor-call"]) if s in subjects]
    rig = Rig(build_dir, "bench-shown")
    results = {s: [] for s in order}
    try:
        if not all(s.startswith("floor-") for s in order):
            rig.sign_in_and_quit()
        for round_no in range(ROUNDS):
            for subject in order:
                figures = subjects[subject](rig, f"{subject}-{round_no}")
                results[subject].append(figures)
                print(f"shown_bench round {round_no} {subject}: " + json.dumps(figures), flush=True)
    finally:
        rig.close()
        rig.keep_or_remove(False)
    print()
    def figure(run, key):
        return run[key] if run[key] is not None else run["pss_mib"]

    for subject in order:
        runs = results[subject]
        print(f"shown_bench [{subject}]: CPU {statistics.median(r['cpu_percent'] for r in runs):.2f} % of a core "
              f"{[r['cpu_percent'] for r in runs]}, PSS {statistics.median(r['pss_mib'] for r in runs):.1f} MiB "
              f"{[r['pss_mib'] for r in runs]}, PSS alone "
              f"{statistics.median(figure(r, 'pss_alone_mib') for r in runs):.1f} MiB "
              f"{[r['pss_alone_mib'] for r in runs]}, anonymous "
              f"{statistics.median(r['anon_mib'] for r in runs):.1f} MiB {[r['anon_mib'] for r in runs]}")
    # Ratios against the first subject, round by round.
    first = order[0]
    for subject in order[1:]:
        pairs = list(zip(results[subject], results[first]))
        cpu = [o["cpu_percent"] / max(s["cpu_percent"], 0.01) for o, s in pairs]
        pss = [figure(o, "pss_alone_mib") / max(figure(s, "pss_alone_mib"), 0.1) for o, s in pairs]
        anon = [o["anon_mib"] / max(s["anon_mib"], 0.1) for o, s in pairs]
        print(f"shown_bench: {subject}/{first} CPU x{statistics.median(cpu):.2f} {[round(c, 2) for c in cpu]}, "
              f"PSS alone x{statistics.median(pss):.2f} {[round(p, 2) for p in pss]}, "
              f"anonymous x{statistics.median(anon):.2f} (round by round)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
