#!/usr/bin/env bash
# Sets everything up and runs every test: format check, warning-free build, then the whole CTest
# suite inside a private X server, D-Bus session and unlocked keyring. With KELVORA_SANITIZE_PASS=1
# (.ci/run sets it), then the sanitizer pass below. Arguments go to the first ctest run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVORA_BUILD_DIR:-$root/build}"

"$root/scripts/build.sh" -DKELVORA_WERROR=ON
"$root/scripts/check-format.sh"
# The interface: locked install, lint, build and its own tests (some against the built devservice).
KELVORA_BUILD_DIR="$build" "$root/ui/ci.sh"

export KELVORA_REQUIRE_SERVICES=1
"$root/scripts/with-test-services.sh" \
  ctest --test-dir "$build" --output-on-failure --timeout 300 -j"$(nproc)" "$@"

# The sanitizer pass: the suites below built with clang under AddressSanitizer +
# UndefinedBehaviorSanitizer (build-asan/), then a 20-second smoke of every fuzz target. Timed on the
# shared two-core machine: the clang build of everything takes 1,505 CPU seconds (about 13 minutes
# on two free cores, less for these suites), these suites run in 3.5 minutes, the smoke of the
# thirteen targets in about 5: under 25 minutes more on top of the normal pass. Left out on purpose:
# the suites that need the X server and time real input or windows (platform x11, monitoring host,
# e2e, shell), which a sanitizer's slowdown makes flaky; scripts/sanitize.sh asan runs the whole suite by hand, and
# scripts/sanitize.sh tsan the engine, service and store suites under ThreadSanitizer.
readonly sanitizer_suites=(
  CoreTest EngineTest                                          # core: commands, task pool, engine
  StoreSchemaTest StoreSessionsTest StoreAccountsTest          # store
  StoreWriteAheadTest                                          # store: the log, a killed writer
  RecordJsonTest ApiClientTest                                 # service units
  ServiceUploadTest ServiceAuthTest ServiceImportTest          # service against devservice + headless
  DevServiceTest                                               # devservice
  TrayIconRendererTest                                         # tray
  MonitoringTest BrowserAddressTest                            # monitor units
  MinisignTest ArchiveTest ManifestTest UpdaterTest            # updater units
  MotionCoalescerTest XPropertyTextTest                        # input coalescing, window titles (no X)
)
if [ "${KELVORA_SANITIZE_PASS:-0}" = 1 ]; then
  "$root/scripts/sanitize.sh" asan-suites "${sanitizer_suites[@]}"
  "$root/scripts/fuzz.sh" 20
fi
