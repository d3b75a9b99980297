#!/usr/bin/env python3
"""What the headless host costs while it waits and while it tracks, side by side with an earlier build
in one run. Both hosts run at the same time (so a drift in the machine's load falls on both), each
with its own data folder, signed in to the same local service:
  - idle: signed in, no timer, IDLE_SECONDS (default 60);
  - tracking: a running timer, TRACK_SECONDS (default 120).
For each phase: the share of one core (all threads, user + system), and the wake-ups of each thread
(voluntary context switches, read from /proc/PID/task/*/status), per second. The once-a-second tick
is the only timer the host needs: anything else waking up shows here.
usage: headless_bench.py BUILD_DIR [AGAINST_BINARY]   (bench/headless_bench.sh runs it inside
scripts/with-test-services.sh, so that the hosts see a display as they do on a desktop)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

IDLE_SECONDS = float(os.environ.get("IDLE_SECONDS", "60"))
TRACK_SECONDS = float(os.environ.get("TRACK_SECONDS", "120"))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
DEMO_EMAIL = "demo@kelvora.test"
DEMO_PASSWORD = "kelvora-demo"


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def start_service(build_dir, work):
    log_path = os.path.join(work, "devservice.log")
    log = open(log_path, "w")
    service = subprocess.Popen([os.path.join(build_dir, "devservice", "devservice"), "--bind", "127.0.0.1",
                                "--port", "0", "--db", os.path.join(work, "service.db"), "--access-ttl", "86400"],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def listening():
        match = re.search(r"^devservice: listening on (\S+)", open(log_path).read(), re.M)
        return match.group(1) if match else None

    return service, wait_for(listening, 15, "the local service")


def request(origin, method, path, body=None, token=None):
    headers = {"Content-Type": "application/json", "x-app-source": "desktop"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = json.dumps(body).encode() if body is not None else None
    with urllib.request.urlopen(urllib.request.Request(origin + path, data, headers, method=method), timeout=10) as r:
        return json.loads(r.read())


def sign_in(origin):
    """The user record the interface hands to `login`, as the sign-in view builds it."""
    body = request(origin, "POST", "/v1/auth/login", {"email": DEMO_EMAIL, "password": DEMO_PASSWORD})
    token = body["credentials"]["access"]["token"]
    projects = request(origin, "GET", "/v1/desktop/projects?projectType=kelvora", token=token)["results"]
    # A project without limits: the timer must not stop during the run.
    free = [p for p in projects if p.get("dailyLimitHours") is None and p.get("weeklyLimitHours") is None]
    return {"uuid": body["account"]["id"], "name": body["account"]["name"], "email": body["account"]["email"],
            "token": token, "refresh_token": body["credentials"]["refresh"]["token"], "projects": projects,
            "current_project_id": (free or projects)[0]["id"]}


def process_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_wakeups(pid):
    """Voluntary context switches of each thread, by thread name (threads of one name summed)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
            status = open(f"/proc/{pid}/task/{tid}/status").read()
        except OSError:
            continue
        switches = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        key = f"{name}#{tid}"
        out[key] = switches
    return out


class Host:
    def __init__(self, tag, binary, work, origin):
        self.tag = tag
        self.data = os.path.join(work, f"data-{tag}")
        self.out = open(os.path.join(work, f"host-{tag}.log"), "w")
        self.process = subprocess.Popen([binary, "--data-dir", self.data, "--origin", origin],
                                        stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT, text=True)
        self.next_id = 1

    def send(self, cmd, args=None):
        self.process.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args or {}}) + "\n")
        self.process.stdin.flush()
        self.next_id += 1

    def log(self):
        return open(self.out.name).read()

    def close(self):
        self.process.stdin.close()
        self.process.wait(20)


def measure(hosts, seconds):
    """CPU share and wake-ups per second of each host over the same `seconds`."""
    before = {h.tag: (process_ticks(h.process.pid), thread_wakeups(h.process.pid)) for h in hosts}
    t0 = time.monotonic()
    time.sleep(seconds)
    span = time.monotonic() - t0
    out = {}
    for h in hosts:
        ticks0, wake0 = before[h.tag]
        wake1 = thread_wakeups(h.process.pid)
        per_thread = {}
        for key, count in wake1.items():
            name = key.split("#")[0]
            per_thread[name] = per_thread.get(name, 0) + (count - wake0.get(key, 0)) / span
        out[h.tag] = {
            "cpu_percent_of_core": round(100.0 * (process_ticks(h.process.pid) - ticks0) / CLOCK_TICKS / span, 3),
            "wakeups_per_s": round(sum(per_thread.values()), 2),
            "wakeups_per_s_by_thread": {n: round(v, 2) for n, v in sorted(per_thread.items()) if v > 0.004},
        }
    return out


def main():
    build_dir = os.path.abspath(sys.argv[1])
    ours = os.path.join(build_dir, "src", "app", "kelvora-headless")
    against = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    work = tempfile.mkdtemp(prefix="kelvora-headless-bench-")
    service, origin = start_service(build_dir, work)
    hosts = []
    try:
        user = sign_in(origin)
        hosts = [Host("ours", ours, work, origin)] + ([Host("against", against, work, origin)] if against else [])
        for h in hosts:
            h.send("login", {"user": user})
        for h in hosts:
            wait_for(lambda: '"id":1,"ok":null' in h.log().replace(" ", ""), 20, f"{h.tag} signed in")
        time.sleep(3)  # the start-up upload pass and import are over
        results = {"idle": measure(hosts, IDLE_SECONDS)}
        for h in hosts:
            h.send("start_timer")
        for h in hosts:
            wait_for(lambda: '"id":2,"ok":null' in h.log().replace(" ", ""), 20, f"{h.tag} tracking")
        time.sleep(2)
        results["tracking"] = measure(hosts, TRACK_SECONDS)
        for h in hosts:
            h.send("stop_timer")
    finally:
        for h in hosts:
            h.close()
        service.terminate()
        service.wait(10)
        shutil.rmtree(work, ignore_errors=True)

    print(json.dumps(results, indent=2))
    for phase, by_host in results.items():
        for tag, r in by_host.items():
            print(f"headless_bench [{tag}] {phase}: {r['cpu_percent_of_core']} % of a core, "
                  f"{r['wakeups_per_s']} wake-ups/s")
        if against:
            o, a = by_host["ours"], by_host["against"]
            print(f"headless_bench {phase}: against/ours CPU x{a['cpu_percent_of_core'] / max(o['cpu_percent_of_core'], 1e-3):.2f}, "
                  f"wake-ups x{a['wakeups_per_s'] / max(o['wakeups_per_s'], 1e-3):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
