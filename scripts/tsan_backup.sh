#!/usr/bin/env bash
# Builds the app's tests with ThreadSanitizer in build-tsan/ and runs the
# backup and free-space tests there (the backup loop, its workers, the page's
# requests and the free-space tasks share state through locks).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-tsan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLK_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target connect_backup_tests fakehome
# The fake home server and the program under test run outside the sanitizer's view.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  "$BUILD/tests/connect_backup_tests" --gtest_filter='Backup*:FreeSpace*:-BackupApp.*'
