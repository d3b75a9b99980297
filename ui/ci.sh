#!/usr/bin/env bash
# Installs the locked packages, then typechecks, checks formatting, builds ui/dist and runs the
# interface's tests. The service-client tests use $KELVORA_DEVSERVICE, else the devservice binary
# of the repository's build folder (../build, or $KELVORA_BUILD_DIR).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
if [ -z "${KELVORA_DEVSERVICE:-}" ]; then
  export KELVORA_DEVSERVICE="${KELVORA_BUILD_DIR:-$here/../build}/devservice/devservice"
fi
npm ci --no-audit --no-fund
npm run lint
npm run build
npm test
