#!/usr/bin/env python3
"""Both hosts read one command line: the same options and environment variables with the same
answers, and --install-browser-extension registering the host installed beside each of them.

usage: host_command_line.py PROGRAM...   (kelvora-headless, kelvora)
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message, flush=True)


def run(program, args, env):
    # No display and no bus: nothing here may reach a window or a service.
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL,
                          env=env)


def main():
    programs = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="kelvora-host-options-") as work:
        home = pathlib.Path(work)
        base = {k: v for k, v in os.environ.items() if not k.startswith("KELVORA_")}
        base.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_DATA_HOME=str(home / "data"))
        base.pop("DISPLAY", None)
        base.pop("DBUS_SESSION_BUS_ADDRESS", None)

        # (arguments, environment, exit status, text expected on standard error or output)
        cases = [
            (["--version"], {}, 0, "Kelvora 3."),
            (["--capture-interval", "0"], {}, 1, "--capture-interval: expected a number of seconds"),
            ([], {"KELVORA_SAMPLE_INTERVAL": "soon"}, 1, "KELVORA_SAMPLE_INTERVAL: --sample-interval: expected"),
            (["--upload-interval", "-3"], {}, 1, "--upload-interval: expected a number of seconds"),
            (["--origin", "http://example.com"], {}, 1, "http"),
            (["--data-dir"], {}, 1, "missing value for --data-dir"),
            (["--no-such-option"], {}, 1, "unknown option --no-such-option"),
            (["--help"], {}, 0, "--capture-interval S"),
            (["--tray-style", "wide"], {}, 1, '--tray-style: expected "picture" or "compact", not "wide"'),
            (["--tray-style"], {}, 1, "missing value for --tray-style"),
            (["--help"], {}, 0, "--tray-style STYLE"),
        ]
        answers = {}
        for program in programs:
            name = pathlib.Path(program).name
            for args, extra, status, text in cases:
                result = run(program, args, dict(base, **extra))
                out = result.stdout + result.stderr
                check(result.returncode == status, f"{name} {args} {extra}: status {result.returncode}, not {status}")
                check(text in out, f"{name} {args} {extra}: {text!r} not in {out[-400:]!r}")
                if status == 1:
                    answers.setdefault(tuple(args) + tuple(extra.items()), set()).add(
                        [line for line in out.splitlines() if line.strip()][-1])

            # The browser host beside the program is registered for the browsers the user has.
            (home / ".config/chromium").mkdir(parents=True, exist_ok=True)
            manifest = home / ".config/chromium/NativeMessagingHosts/ai.brantel.kelvora.browser.json"
            result = run(program, ["--install-browser-extension"], base)
            check(result.returncode == 0, f"{name} --install-browser-extension: {result.stdout}{result.stderr}")
            host = pathlib.Path(program).resolve().parent / "kelvora-browser-host"
            check(manifest.is_file() and json.loads(manifest.read_text()).get("path") == str(host),
                  f"{name}: the manifest names {host}")
            result = run(program, ["--uninstall-browser-extension"], base)
            check(result.returncode == 0 and not manifest.exists(), f"{name} --uninstall-browser-extension")

        for case, lines in answers.items():
            check(len(lines) == 1, f"{case}: the hosts answer alike: {sorted(lines)}")
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        return 1
    print("host command line: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
