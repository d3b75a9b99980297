# Sourced by scripts/sanitize.sh and scripts/fuzz.sh: configures and builds a clang sanitizer build.
# sanitizer_build DIR SANITIZERS FUZZ [TARGET...]  (no targets: everything)
sanitizer_build() {
  local build="$1" sanitizers="$2" fuzz="$3"
  shift 3
  "$root/scripts/install-deps.sh" >/dev/null
  local launcher
  source "$root/scripts/compiler-cache.sh"
  # Warnings are gcc's business (the main build has -Werror); CI in the environment must not turn
  # them into errors for clang here.
  env -u CI cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
    -DKELVORA_SANITIZE="$sanitizers" -DKELVORA_FUZZ="$fuzz" -DKELVORA_BENCH=OFF -DKELVORA_WERROR=OFF >/dev/null
  local targets=()
  for t in "$@"; do targets+=(--target "$t"); done
  # The build runs some of its own programs (the tray badge tool): with the same suppressions.
  TSAN_OPTIONS="suppressions=$root/scripts/sanitizers/tsan.supp" \
  LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp" \
    cmake --build "$build" -j"${KELVORA_JOBS:-$(nproc)}" "${targets[@]}"
}
