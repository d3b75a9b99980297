#!/usr/bin/env bash
# The shown window's cost (main window shown, a timer running) beside the floor a plain WebKitGTK
# view sets, in one run, the subjects taking turns (bench/shown_bench.py). Needs a build
# (scripts/build.sh, which builds bench/bench_webkit_floor); about 12 minutes with the defaults.
#   bench/shown_bench.sh [/path/to/old/kelvora]   ROUNDS (2), SETTLE_SECONDS (20), CPU_SECONDS (60),
#   SUBJECTS (ours,against,floor-blank,floor-tick,floor-push)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVORA_BUILD_DIR:-$root/build}"
env -u DISPLAY "$root/scripts/with-test-services.sh" /usr/bin/python3 "$root/bench/shown_bench.py" "$build" "$@"
