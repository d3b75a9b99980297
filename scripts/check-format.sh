#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format makes of it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
[ ${#files[@]} -eq 0 ] && exit 0
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/kelvora-format.log; then
  echo "check-format: these files need clang-format -i:" >&2
  grep -oE '^[^:]+\.(cpp|h)' /tmp/kelvora-format.log | sort -u >&2
  exit 1
fi
echo "check-format: ok"
