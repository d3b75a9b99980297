#!/usr/bin/env python3
"""End to end self-update of the per-user bundle, with the real programs:

bundle 3.5.12 (this build) is installed for a test user with install.sh; devservice serves a release
folder with the next version, signed by the real minisign; the installed kelvora-headless checks,
downloads, verifies, installs and restarts into the next version on the same standard streams. A
tampered archive and an archive holding another version than the manifest leave 3.5.12 running and
installed. With NEXT_GUI (and an X display and a session bus), the desktop app does the same from
its interface: installed as the current version, it finds the next one at start, installs it and
restarts into it in the same process; a tampered archive leaves it running the current version.
uninstall.sh then removes what install.sh put in place.

usage: update_end_to_end.py SOURCE_DIR BUILD_DIR NEXT_HEADLESS DEVSERVICE [NEXT_GUI]
"""
import base64
import json
import os
import pathlib
import platform
import queue
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

SOURCE, BUILD, NEXT_HEADLESS, DEVSERVICE = (pathlib.Path(p) for p in sys.argv[1:5])
NEXT_GUI = pathlib.Path(sys.argv[5]) if len(sys.argv) > 5 else None
FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message, flush=True)
    return condition


def run(args, **kw):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, text=True, **kw)


class Host:
    """kelvora-headless driven through its JSON lines."""

    def __init__(self, exe, env, args):
        self.proc = subprocess.Popen([str(exe)] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, bufsize=1)
        self.lines = queue.Queue()
        self.console = []
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()
        self.next_id = 1

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("{"):
                self.lines.put(json.loads(line))
            else:
                self.console.append(line)
        self.lines.put(None)

    def wait_for(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                msg = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if msg is None:
                raise RuntimeError("host ended; stderr: " + "".join(self.stderr))
            if predicate(msg):
                return msg
        raise RuntimeError("timed out; console: %s stderr: %s" % (self.console[-10:], "".join(self.stderr)))

    def started(self):
        return self.wait_for(lambda m: "tray" in m)

    def send(self, cmd):
        ident = self.next_id
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"id": ident, "cmd": cmd}) + "\n")
        self.proc.stdin.flush()
        return ident

    def call(self, cmd, timeout=60):
        ident = self.send(cmd)
        return self.wait_for(lambda m: m.get("id") == ident, timeout)

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


class Gui:
    """The installed desktop app, watched through its output (the page's console included) and the
    program its process runs."""

    def __init__(self, exe, env, args, log_path):
        self.log_path = log_path
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([str(exe)] + args, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=dict(env, KELVORA_CONSOLE_STDOUT="1"))

    def output(self):
        return pathlib.Path(self.log_path).read_text(errors="replace")

    def running_version(self):
        """The version of the program the process runs now (after an exec, the new one's)."""
        try:
            out = subprocess.run([f"/proc/{self.proc.pid}/exe", "--version"], capture_output=True, text=True,
                                 timeout=10).stdout.split()
        except (OSError, subprocess.TimeoutExpired):
            return None
        return out[1] if len(out) == 2 else None

    def wait(self, predicate, what, timeout=90):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.2)
        check(False, f"{what} (output: {self.output()[-3000:]})")
        return False

    def end(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            status = self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            status = self.proc.wait()
        self.log.close()
        return status


def gui_updates(home, env, args, app, current, nxt, publish, next_folder, left_over, work):
    """The desktop app's update from its interface: refused when tampered, then installed and restarted."""
    launcher = home / ".local/bin/kelvora"
    check(launcher.is_symlink() and (app / "bin/kelvora").samefile(launcher), "desktop app launcher link")

    publish(next_folder, tamper=True)
    gui = Gui(launcher, env, args, work / "gui-tampered.log")
    gui.wait(lambda: "Updater: updater:install failed" in gui.output(), "tampered: the install is refused")
    check(re.search(r"Updater: updater:install failed: .*signature", gui.output()),
          "tampered: the refusal names the signature")
    check(gui.proc.poll() is None and gui.running_version() == current, f"tampered: still running {current}")
    check(gui.end() == 0, "tampered: the app ends on SIGTERM")
    check((app / "VERSION").read_text().strip() == current, f"tampered: {current} stays installed")
    check(left_over() == [], f"tampered: nothing left beside the bundle: {left_over()}")

    publish(next_folder)
    gui = Gui(launcher, env, args, work / "gui-update.log")
    pid = gui.proc.pid
    gui.wait(lambda: gui.running_version() == nxt, f"the app restarts into {nxt} in the same process")
    check(gui.proc.pid == pid and gui.proc.poll() is None, "same process, new program")
    out = gui.output()
    print(f"desktop app: {[l.strip() for l in out.splitlines() if 'Updater: installed' in l]}", flush=True)
    check(f"Update to {nxt} available!" in out and "Updater: installed " + nxt in out and "Engine: restarting" in out,
          "found, installed, restarted")
    gui.wait(lambda: "Updater: No update found." in gui.output(), "the new version checks again and finds nothing")
    check((app / "VERSION").read_text().strip() == nxt, "the next version is installed")
    deadline = time.monotonic() + 10
    while left_over() and time.monotonic() < deadline:
        time.sleep(0.05)
    check(left_over() == [], f"the previous version is removed once the new one runs: {left_over()}")
    check(gui.end() == 0, "the restarted app ends on SIGTERM")


class CraftedReleases:
    """A release server that misbehaves on purpose, serving the manifest and archive that publish()
    wrote: with stall_manifest it holds the manifest request without answering; the archive is sent
    half, then the connection is held (a download that never finishes)."""

    def __init__(self, releases, archive_name):
        import http.server
        self.releases = releases
        self.archive_name = archive_name
        self.stall_manifest = False
        self.release = threading.Event()
        crafted = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.startswith("/latest.json"):
                    if crafted.stall_manifest:
                        crafted.release.wait()
                        return
                    body = (crafted.releases / "latest.json").read_bytes()
                    self.send_response(200)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif self.path == "/" + crafted.archive_name:
                    body = (crafted.releases / crafted.archive_name).read_bytes()
                    self.send_response(200)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    try:
                        self.wfile.write(body[:len(body) // 2])
                        self.wfile.flush()
                    except ConnectionError:
                        return  # the downloading host was killed
                    crafted.release.wait()
                else:
                    self.send_error(404)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def faulty_releases(launcher, env, args, app, current, nxt, publish, next_folder, next_name, releases, work,
                    left_over):
    """The faults of a release that must never strand a user: a stalled release server, a new version
    that cannot run here, and a download killed half-way."""
    crafted = CraftedReleases(releases, next_name + ".tar.gz")
    crafted_args = [a if not a.endswith("/releases/latest.json") else crafted.origin + "/latest.json"
                    for a in args]
    try:
        # 1. A stalled release server: the check has its own short limit, a host whose input closes
        # ends at once, and upload_and_quit keeps its time-out while every pool worker waits on a check.
        publish(next_folder)
        crafted.stall_manifest = True
        host = Host(launcher, env, crafted_args + ["--quit-timeout", "2"])
        host.started()
        started = time.monotonic()
        answer = host.call("updater:check", timeout=60)
        seconds = time.monotonic() - started
        check("error" in answer and seconds < 45, f"stalled: the check fails within its limit: {answer}, {seconds:.0f} s")
        for _ in range(12):
            host.send("updater:check")
        time.sleep(0.5)
        started = time.monotonic()
        host.send("upload_and_quit")
        status = host.proc.wait(timeout=60)
        seconds = time.monotonic() - started
        print(f"stalled server: upload_and_quit with every worker busy ended after {seconds:.1f} s", flush=True)
        check(status == 0 and seconds < 10, f"stalled: upload_and_quit keeps its 2 s limit ({seconds:.1f} s)")

        host = Host(launcher, env, crafted_args)
        host.started()
        host.send("updater:check")
        time.sleep(0.5)
        started = time.monotonic()
        status = host.close()
        seconds = time.monotonic() - started
        check(status == 0 and seconds < 10, f"stalled: the host ends soon after its input closes ({seconds:.1f} s)")
        crafted.stall_manifest = False

        # 2. A new version that cannot run here: refused before the swap, never downloaded again.
        failed_list = home_of(app) / ".local/opt/.kelvora.failed-versions"
        for case, program in [("exits 127", b"#!/bin/sh\nexit 127\n"),
                              ("another architecture", b"\x7fELF\x02\x01\x01" + bytes(200))]:
            broken = work / "broken" / next_name
            shutil.rmtree(broken.parent, ignore_errors=True)
            shutil.copytree(next_folder, broken, symlinks=True)
            (broken / "bin/kelvora-headless").write_bytes(program)
            (broken / "bin/kelvora-headless").chmod(0o755)
            publish(broken)
            host = Host(launcher, env, args)
            host.started()
            check(host.call("updater:check").get("ok", {}).get("version") == nxt, f"{case}: found")
            installed = host.call("updater:install")
            check("cannot run here" in installed.get("error", ""), f"{case}: install refused: {installed}")
            check(host.call("app:version").get("ok") == current, f"{case}: still running {current}")
            check((app / "VERSION").read_text().strip() == current, f"{case}: {current} stays installed")
            check(left_over() == [".kelvora.failed-versions"], f"{case}: nothing else left: {left_over()}")
            check(nxt in failed_list.read_text().split(), f"{case}: {nxt} recorded as failed")
            again = host.call("updater:check")
            check(again.get("ok", "missing") is None, f"{case}: a failed version is not offered again: {again}")
            check(host.close() == 0, f"{case}: host ends cleanly")
            failed_list.unlink()

        # 3. A download killed half-way: the next start removes what it left.
        publish(next_folder)
        host = Host(launcher, env, crafted_args)
        host.started()
        check(host.call("updater:check").get("ok", {}).get("version") == nxt, "killed download: found")
        host.send("updater:install")
        opt = home_of(app) / ".local/opt"
        deadline = time.monotonic() + 30
        partial = []
        while time.monotonic() < deadline and not partial:
            partial = [p for p in opt.glob(".kelvora.update-*/update.tar.gz") if p.stat().st_size > 0]
            time.sleep(0.05)
        check(bool(partial), "killed download: the download began")
        host.proc.kill()
        host.proc.wait(timeout=10)
        check(any(n.startswith(".kelvora.update-") for n in left_over()), "killed download: a folder is left")
        host = Host(launcher, env, args)
        host.started()
        deadline = time.monotonic() + 10
        while left_over() and time.monotonic() < deadline:
            time.sleep(0.05)
        check(left_over() == [], f"killed download: the next start removes the leftover: {left_over()}")
        check(host.close() == 0, "killed download: host ends cleanly")
    finally:
        crafted.close()


def desktop_exec_argv(value):
    """The arguments of a desktop entry's Exec value, read by the freedesktop Desktop Entry rules:
    the string type's escapes first, then double-quoted arguments with backslash escapes."""
    unescaped, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            unescaped += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], value[i + 1])
            i += 2
        else:
            unescaped += value[i]
            i += 1
    args, current, started, quoted, i = [], "", False, False, 0
    while i < len(unescaped):
        c = unescaped[i]
        if quoted and c == "\\" and i + 1 < len(unescaped) and unescaped[i + 1] in '"`$\\':
            current += unescaped[i + 1]
            i += 2
            continue
        if c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started or current:
                args.append(current)
            current, started = "", False
        else:
            current += c
        i += 1
    if started or current:
        args.append(current)
    return [a.replace("%%", "%") for a in args]


def install_in_awkward_home(old_folder, work):
    """install.sh for a home folder whose path holds a space and the characters that broke its sed and
    the menu entry: the entry's Exec names the program exactly."""
    if not (old_folder / "bin/kelvora").exists():
        print("install.sh quoting: no windowed app in the bundle, no desktop entry to check")
        return
    home = work / 'odd home |&$`"\\%q'
    home.mkdir()
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"),
               XDG_CONFIG_HOME=str(home / ".config"))
    run([old_folder / "install.sh"], env=env)
    entry = (home / ".local/share/applications/ai.brantel.kelvora.desktop").read_text()
    exec_line = [l for l in entry.splitlines() if l.startswith("Exec=")]
    check(len(exec_line) == 1, f"install.sh: one Exec line: {exec_line}")
    argv = desktop_exec_argv(exec_line[0][len("Exec="):])
    check(argv == [str(home / ".local/opt/kelvora/bin/kelvora")], f"install.sh: Exec names the program: {argv}")
    check("X-Kelvora-Bundle=true" in entry.splitlines(), "install.sh: the bundle's mark")
    check("X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2" in entry.splitlines(),
          "install.sh: KWin lets the program take screenshots")
    run([home / ".local/opt/kelvora/uninstall.sh"], env=env)
    check(not (home / ".local/share/applications/ai.brantel.kelvora.desktop").exists(), "uninstall.sh: entry gone")


def home_of(app):
    return app.parent.parent.parent


def make_tar(folder, name, out):
    with tarfile.open(out, "w:gz") as tar:
        tar.add(folder, arcname=name)


def main():
    arch = platform.machine()
    work = pathlib.Path(tempfile.mkdtemp(prefix="kelvora-update-e2e-"))
    devservice = None
    try:
        home = work / "home"
        home.mkdir()
        env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local/share"),
                   XDG_CONFIG_HOME=str(home / ".config"))
        env.pop("KELVORA_UPDATE_ENDPOINT", None)
        env.pop("KELVORA_UPDATE_PUBKEY", None)
        # The previous version is kept until the new one has run this long.
        env["KELVORA_UPDATE_SETTLE"] = "2"

        # Keys, and the bundle of this build.
        run(["minisign", "-G", "-W", "-p", work / "release.pub", "-s", work / "release.key"])
        pubkey = base64.b64encode((work / "release.pub").read_bytes()).decode()
        bundle = pathlib.Path(run([SOURCE / "scripts/make-bundle.sh", BUILD, work / "built"]).stdout.strip())
        current = bundle.name.split("-")[1]
        with tarfile.open(bundle) as tar:
            tar.extractall(work / "unpacked")
        old_folder = work / "unpacked" / f"kelvora-{current}-linux-{arch}"

        # The next version: the same bundle with the next build's host and version.
        nxt = run([NEXT_HEADLESS, "--version"]).stdout.split()[1]
        next_name = f"kelvora-{nxt}-linux-{arch}"
        next_folder = work / "next" / next_name
        shutil.copytree(old_folder, next_folder, symlinks=True)
        shutil.copy2(NEXT_HEADLESS, next_folder / "bin/kelvora-headless")
        if NEXT_GUI is not None:
            shutil.copy2(NEXT_GUI, next_folder / "bin/kelvora")
        (next_folder / "VERSION").write_text(nxt + "\n")
        # One holding another version than the manifest names.
        other_folder = work / "other" / next_name
        shutil.copytree(next_folder, other_folder, symlinks=True)
        (other_folder / "VERSION").write_text("9.9.9\n")

        releases = work / "releases"
        releases.mkdir()
        archive = releases / (next_name + ".tar.gz")

        def publish(folder, tamper=False):
            make_tar(folder, next_name, archive)
            for old in releases.glob("*.minisig"):
                old.unlink()
            run(["minisign", "-S", "-s", work / "release.key", "-m", archive, "-t",
                 f"timestamp:{int(time.time())}\tfile:{archive.name}\tversion:{nxt}"])
            if tamper:
                data = bytearray(archive.read_bytes())
                data[len(data) // 2] ^= 0x01
                archive.write_bytes(bytes(data))
            signature = base64.b64encode((releases / (archive.name + ".minisig")).read_bytes()).decode()
            (releases / "latest.json").write_text(json.dumps({
                "version": nxt, "notes": "Fixes", "pub_date": "2026-03-01T12:00:00Z",
                "platforms": {f"linux-{arch}-bundle": {"url": archive.name, "signature": signature}}}))

        install_in_awkward_home(old_folder, work)

        # Install the current version for the test user.
        run([old_folder / "install.sh"], env=env)
        app = home / ".local/opt/kelvora"
        check((app / "VERSION").read_text().strip() == current, "install.sh installs " + current)
        launcher = home / ".local/bin/kelvora-headless"
        check(launcher.is_symlink() and (app / "bin/kelvora-headless").samefile(launcher), "launcher link")
        check((home / ".local/share/icons/hicolor/128x128/apps/ai.brantel.kelvora.png").is_file(), "icons")

        devservice = subprocess.Popen([str(DEVSERVICE), "--port", "0", "--db", ":memory:", "--quiet",
                                       "--release-dir", str(releases)], stdout=subprocess.PIPE, text=True)
        origin = None
        for line in devservice.stdout:
            if "listening on " in line:
                origin = line.split("listening on ")[1].strip()
                break
        threading.Thread(target=lambda: devservice.stdout.read(), daemon=True).start()
        args = ["--data-dir", str(work / "data"), "--origin", origin, "--update-endpoint",
                origin + "/releases/latest.json", "--update-pubkey", pubkey]

        def left_over():
            return sorted(p.name for p in (home / ".local/opt").iterdir() if p.name != "kelvora")

        # Refused archives: nothing installed, nothing left, the running version answers.
        for case, folder, tamper, error in [("tampered archive", next_folder, True, "signature"),
                                            ("other version inside", other_folder, False, "9.9.9")]:
            publish(folder, tamper)
            host = Host(launcher, env, args)
            host.started()
            found = host.call("updater:check")
            check(found.get("ok", {}).get("version") == nxt, f"{case}: check finds {nxt}: {found}")
            installed = host.call("updater:install")
            check(error in installed.get("error", ""), f"{case}: install refused: {installed}")
            check(host.call("app:version").get("ok") == current, f"{case}: still running {current}")
            check(host.close() == 0, f"{case}: host ends cleanly")
            check((app / "VERSION").read_text().strip() == current, f"{case}: {current} stays installed")
            check(left_over() == [], f"{case}: nothing left beside the bundle: {left_over()}")

        faulty_releases(launcher, env, args, app, current, nxt, publish, next_folder, next_name, releases, work,
                        left_over)

        # The real thing: found at start, installed, restarted into the next version.
        publish(next_folder)
        host = Host(launcher, env, args)
        host.started()
        pid = host.proc.pid
        found = host.call("updater:check")
        check(found.get("ok") == {"version": nxt, "date": "2026-03-01T12:00:00Z", "body": "Fixes"},
              f"check answer: {found}")
        started = time.monotonic()
        installed = host.call("updater:install")
        seconds = time.monotonic() - started
        check(installed.get("ok", "missing") is None, f"install: {installed}")
        print(f"download-verify-unpack-swap of {archive.stat().st_size} bytes: {seconds * 1000:.0f} ms "
              f"({[l for l in host.console if 'Updater: installed' in l]})", flush=True)
        check((app / "VERSION").read_text().strip() == nxt, "the next version is in place")
        check((home / ".local/opt/.kelvora.previous/VERSION").read_text().strip() == current,
              "the previous version is kept until the new one runs")
        host.send("app:restart")
        host.started()  # the new process image's start-up
        check(host.call("app:version").get("ok") == nxt, "restarted into " + nxt)
        check(host.proc.pid == pid, "same process, new program")
        deadline = time.monotonic() + 10
        while left_over() and time.monotonic() < deadline:
            time.sleep(0.05)
        check(left_over() == [], f"the previous version is removed once the new one runs: {left_over()}")
        check(host.call("updater:check").get("ok", "missing") is None, "no update after the update")
        check(host.close() == 0, "restarted host ends cleanly")

        # The desktop app, installed again as the current version.
        if NEXT_GUI is not None:
            if os.environ.get("DISPLAY") and os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
                run([old_folder / "install.sh"], env=env)
                gui_updates(home, env, args, app, current, nxt, publish, next_folder, left_over, work)
            else:
                check(not os.environ.get("KELVORA_REQUIRE_SERVICES"), "an X display and a session bus for the app")
                print("update end to end: no display or session bus: the desktop app's part skipped")

        # uninstall.sh removes exactly what install.sh put in place; the user's data stays.
        run([app / "uninstall.sh"], env=env)
        check(not app.exists() and not launcher.is_symlink(), "uninstall removes the program and links")
        check(not (home / ".local/share/icons/hicolor/128x128/apps/ai.brantel.kelvora.png").exists(),
              "uninstall removes the icons")
        check((work / "data/auth_v2.db").exists(), "the user's data stays")
    finally:
        if devservice:
            devservice.terminate()
            devservice.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        return 1
    print("update end to end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
