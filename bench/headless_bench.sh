#!/usr/bin/env bash
# The headless host's CPU share and wake-ups per thread while it waits and while it tracks
# (bench/headless_bench.py), inside a display and session bus as on a desktop. Needs a build
# (scripts/build.sh); about three minutes. With an earlier binary, both run side by side:
#   bench/headless_bench.sh /path/to/old/kelvora-headless
#   IDLE_SECONDS (60)  span of the idle reading; TRACK_SECONDS (120)  span of the tracking reading
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVORA_BUILD_DIR:-$root/build}"
env -u DISPLAY "$root/scripts/with-test-services.sh" /usr/bin/python3 "$root/bench/headless_bench.py" "$build" "$@"
