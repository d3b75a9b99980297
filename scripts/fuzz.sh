#!/usr/bin/env bash
# Runs every libFuzzer target (fuzz/) for SECONDS each (default 60), starting from its seed corpus in
# fuzz/corpus/<name>/ plus what earlier runs found (build-asan/fuzz-corpus/<name>/, not committed).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Prints executions and crashes per target; exits non-zero when a target crashed (the input is kept
# in build-asan/fuzz-crashes/<name>/). Built with clang in build-asan/ (shared with the asan pass of
# scripts/sanitize.sh). KELVORA_FUZZ_NICE (default 10) is the nice level of the runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/sanitizer-build.sh"

seconds="${1:-60}"
[ $# -gt 0 ] && shift
all_targets=(fuzz_record_json fuzz_command_args fuzz_refresh_response fuzz_protocol_line fuzz_daily_import
  fuzz_update_manifest fuzz_minisign fuzz_unpack_archive fuzz_native_messages fuzz_extension_report
  fuzz_relay_answer fuzz_bridge_message fuzz_x_properties)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

build="$root/build-asan"
sanitizer_build "$build" "address,undefined" ON "${targets[@]}"

failed=0
for t in "${targets[@]}"; do
  name="${t#fuzz_}"
  corpus="$build/fuzz-corpus/$name"
  crashes="$build/fuzz-crashes/$name"
  mkdir -p "$corpus" "$crashes"
  log="$build/fuzz-$name.log"
  status=0
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    nice -n "${KELVORA_FUZZ_NICE:-10}" "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
    -max_len=4096 -timeout=10 -artifact_prefix="$crashes/" "$corpus" "$root/fuzz/corpus/$name" \
    >"$log" 2>&1 || status=$?
  # (A crash can end a run before libFuzzer prints these: then "?".)
  execs="$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}' || true)"
  rate="$(grep -m1 'stat::average_exec_per_sec' "$log" | awk '{print $2}' || true)"
  # libFuzzer's last status line: edges covered (cov), features (ft) and the corpus size.
  coverage="$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE).*cov: ' "$log" | tail -n 1 |
    sed -E 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [0-9]+\/[^ ]+).*/\1/' || true)"
  found="$(find "$crashes" -type f | wc -l)"
  echo "fuzz: $t: ${execs:-?} executions in ${seconds} s (${rate:-?}/s), ${coverage:-no coverage line}, crashes: $found, exit $status"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    tail -n 40 "$log" >&2
    failed=1
  fi
done
exit "$failed"
