#!/usr/bin/env bash
# Set-up, build, every test, then each fuzzer for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/fuzz.sh
cd build
ctest -j "$(nproc)" --output-on-failure --timeout 600
