#!/usr/bin/env python3
"""packaging/kelvora-autostart: the sign-in entry copies the app's desktop entry and starts the app
with --background (its tray item only), whatever form the entry's Exec line has."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "packaging", "kelvora-autostart")
TEMPLATE = os.path.join(ROOT, "packaging", "ai.brantel.kelvora.desktop.in")

# The Exec line of the installed entry -> the one the sign-in entry runs.
CASES = [
    ("kelvora", "kelvora --background"),
    ("/home/u/.local/lib/kelvora/kelvora", "/home/u/.local/lib/kelvora/kelvora --background"),
    ("kelvora %U", "kelvora --background %U"),
    ("env GDK_SCALE=2 /opt/kelvora/kelvora --origin https://x.test", "env GDK_SCALE=2 /opt/kelvora/kelvora "
     "--origin https://x.test --background"),
]


def run(env, *args):
    return subprocess.run(["sh", SCRIPT, *args], env=env, capture_output=True, text=True, check=True).stdout


def main():
    failures = []
    template = open(TEMPLATE).read()
    for exec_line, expected in CASES:
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"), XDG_DATA_DIRS=os.path.join(home, "none"),
                       XDG_CONFIG_HOME=os.path.join(home, "config"))
            apps = os.path.join(home, "data", "applications")
            os.makedirs(apps)
            with open(os.path.join(apps, "ai.brantel.kelvora.desktop"), "w") as f:
                f.write(template.replace("@KELVORA_DESKTOP_EXEC@", exec_line))
            run(env, "enable")
            entry = open(os.path.join(home, "config", "autostart", "ai.brantel.kelvora.desktop")).read()
            execs = [line[len("Exec="):] for line in entry.splitlines() if line.startswith("Exec=")]
            if execs != [expected]:
                failures.append(f"{exec_line!r}: Exec {execs}, expected {[expected]}")
            if "X-GNOME-Autostart-enabled=true" not in entry.splitlines():
                failures.append(f"{exec_line!r}: not marked enabled")
            if run(env, "status").strip() != "enabled":
                failures.append(f"{exec_line!r}: status after enable")
            run(env, "disable")
            if run(env, "status").strip() != "disabled":
                failures.append(f"{exec_line!r}: status after disable")
    for failure in failures:
        print("autostart_entry: " + failure)
    print(f"autostart_entry: {len(CASES) - len(failures)} of {len(CASES)} cases passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
