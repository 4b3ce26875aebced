#!/usr/bin/env bash
# A TCP transfer through one forward between two real nodes whose only path
# is a user-space UDP relay with 20 ms delay each way, 1% loss and reordering:
# MIB (256) MiB both ways at once, checked byte for byte, with the time taken.
# Runs the suite's impaired-path test (64 MiB there) at this size; it removes
# what it starts.
#   bench/forward_impaired.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
T="$B/tests/forward_tests"
[ -x "$T" ] || { echo "build the forward_tests target first" >&2; exit 1; }
LK_FORWARD_IMPAIRED_MIB=${MIB:-256} "$T" --gtest_filter=NodeForwarding.ImpairedPathKeepsTheBytesExact
