#!/usr/bin/env bash
# Builds and runs the benchmarks (release build in build-bench/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KELVORA_BUILD_DIR="$root/build-bench" KELVORA_BUILD_TYPE=Release "$root/scripts/build.sh" -DKELVORA_TESTS=OFF
for b in "$root"/build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in
    # Needs a wlroots compositor: a private headless sway around it.
    bench_wayland) "$root/scripts/with-sway.sh" "$b" "$@" ;;
    # Needs KWin: a private headless KWin around it.
    bench_kwin) "$root/scripts/with-kwin.sh" "$b" "$@" ;;
    # Needs GNOME Shell and the screenshot portal: a private headless session around it.
    bench_gnome) "$root/scripts/with-gnome.sh" "$b" "$@" ;;
    *) "$b" "$@" ;;
  esac
done
