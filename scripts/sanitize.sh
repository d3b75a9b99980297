#!/usr/bin/env bash
# Sanitizer passes, each in its own build folder (clang):
#   scripts/sanitize.sh asan  the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer,
#                             in build-asan/ (also home of the fuzz targets, see scripts/fuzz.sh)
#   scripts/sanitize.sh tsan  the engine, service and store suites under ThreadSanitizer, in build-tsan/
#   scripts/sanitize.sh asan-suites SUITE...
#                             the same, but builds and runs only the named test executables (each
#                             case is labelled with its executable's name); what CI runs
#   scripts/sanitize.sh       both asan and tsan
# Extra arguments go to ctest (asan pass only), e.g. -R Engine.
# A pass fails on any failing test and on any sanitizer report, also one written by a child process
# (the tests start kelvora-headless) whose exit status a test might not look at: every report goes
# to a file under <build>/sanitizer-reports/, which must stay empty.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/sanitizer-build.sh"

jobs="${KELVORA_JOBS:-$(nproc)}"

# Runs "$@" with every sanitizer writing its reports under $1 (created empty); fails when any report
# was written.
run_reporting() {
  local reports="$1"
  shift
  rm -rf "$reports"
  mkdir -p "$reports"
  local common="log_path=$reports/report:halt_on_error=1:print_stacktrace=1"
  local status=0
  ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1" \
  UBSAN_OPTIONS="$common" \
  LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0" \
  TSAN_OPTIONS="$common:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp" \
    "$@" || status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    echo "sanitize: reports written:" >&2
    for f in "$reports"/report*; do
      echo "==== $f" >&2
      head -n 60 "$f" >&2
    done
    return 1
  fi
  return "$status"
}

asan_pass() {
  local build="$root/build-asan"
  local start=$SECONDS
  sanitizer_build "$build" "address,undefined" ON
  local built=$SECONDS
  run_reporting "$build/sanitizer-reports" "$root/scripts/with-test-services.sh" \
    ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$jobs" "$@"
  echo "sanitize: asan+ubsan pass: build $((built - start)) s, tests $((SECONDS - built)) s"
}

# asan_suites SUITE...: the ASan+UBSan pass over the named test executables only.
asan_suites() {
  [ $# -gt 0 ] || { echo "sanitize: asan-suites needs at least one test executable" >&2; return 64; }
  local build="$root/build-asan"
  local start=$SECONDS
  sanitizer_build "$build" "address,undefined" ON "$@"
  local built=$SECONDS
  local labels
  labels="^($(IFS='|'; echo "$*"))\$"
  run_reporting "$build/sanitizer-reports" "$root/scripts/with-test-services.sh" \
    ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$jobs" -L "$labels"
  echo "sanitize: asan+ubsan pass over $# suites: build $((built - start)) s, tests $((SECONDS - built)) s"
}

# The suites that exercise the engine, the service link and the store, each executable run whole; the
# engine's stress test races the timer's transitions against the tick.
readonly tsan_suites=(EngineTest EngineStressTest CoreTest StoreSchemaTest StoreSessionsTest StoreAccountsTest RecordJsonTest
  ApiClientTest ServiceUploadTest ServiceAuthTest ServiceImportTest)

tsan_pass() {
  local build="$root/build-tsan"
  local start=$SECONDS
  sanitizer_build "$build" "thread" OFF "${tsan_suites[@]}"
  local built=$SECONDS
  local failed=0
  for suite in "${tsan_suites[@]}"; do
    local exe
    exe="$(find "$build/tests" -type f -name "$suite" -perm -u+x | head -n 1)"
    echo "sanitize: tsan: $suite"
    run_reporting "$build/sanitizer-reports/$suite" "$root/scripts/with-test-services.sh" "$exe" \
      --gtest_brief=1 || failed=1
  done
  echo "sanitize: tsan pass: build $((built - start)) s, tests $((SECONDS - built)) s"
  return "$failed"
}

case "${1:-all}" in
  asan) shift; asan_pass "$@" ;;
  asan-suites) shift; asan_suites "$@" ;;
  tsan) shift; tsan_pass ;;
  all) [ $# -gt 0 ] && shift; asan_pass && tsan_pass ;;
  *) echo "usage: scripts/sanitize.sh [asan [ctest args]|asan-suites SUITE...|tsan|all]" >&2; exit 64 ;;
esac
