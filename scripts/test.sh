#!/usr/bin/env bash
# Sets everything up and runs every test: format check, warning-free build, then the whole CTest
# suite inside a private X server, D-Bus session and unlocked keyring. With KELVORA_SANITIZE_PASS=1,
# then the suite again under AddressSanitizer + UndefinedBehaviorSanitizer and a 10-second smoke of
# every fuzz target (off by default until the pass has been timed on the CI machine). Arguments go
# to the first ctest run.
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

if [ "${KELVORA_SANITIZE_PASS:-0}" = 1 ]; then
  "$root/scripts/sanitize.sh" asan
  "$root/scripts/fuzz.sh" 10
fi
