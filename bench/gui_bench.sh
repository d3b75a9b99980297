#!/usr/bin/env bash
# Start time, memory and CPU of the desktop app, side by side with the headless host, in one run
# (bench/gui_bench.py). Needs a build (scripts/build.sh); takes about ten minutes (twice that with
# an earlier binary to compare against: bench/gui_bench.sh /path/to/old/kelvora).
#   RUN_SECONDS (60)  timer running before PSS is read; CPU_SECONDS (120)  span of one CPU reading;
#   ROUNDS (3)  CPU readings of each binary, the binaries taking turns; WARM_STARTS (5);
#   BENCH_PAGE_GRACE (10)  seconds a hidden window keeps its page in the app under test.
#   QUIT_REACH_SECONDS (0.6)  from the tray menu's opening to the click on Quit.
# Parts alone: bench/gui_bench.sh --windows [OLD]  (the idle and pending-uploads windows' times;
# WINDOW_ROUNDS (1) rounds, medians), bench/gui_bench.sh --tray [OLD]  (warm start to the signed-in
# tray item, with and without --background, to the main page loaded and drawn, and the --background PSS),
# bench/gui_bench.sh --hidden [OLD]  (the app process's memory mapping by mapping: --background, shown,
# hidden past the grace time).
# The soak (an hour by default; it may run in the background, at a low priority):
#   nice -n 10 bench/gui_bench.sh --soak [SHOWN_MINUTES HIDDEN_MINUTES] > soak.log 2>&1 &
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVORA_BUILD_DIR:-$root/build}"
env -u DISPLAY "$root/scripts/with-test-services.sh" /usr/bin/python3 "$root/bench/gui_bench.py" "$build" "$@"
