#!/usr/bin/env bash
# Set-up, build, every test, then each fuzzer for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
# .ci/run has installed the packages already.
[ -n "${LK_SKIP_SETUP:-}" ] || bash scripts/setup.sh
bash scripts/build.sh
bash scripts/fuzz.sh
cd build
ctest -j "$(nproc)" --output-on-failure --timeout 600
