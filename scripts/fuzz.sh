#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and runs each for FUZZ_SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-20}
B=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLK_FUZZ=ON -DLK_TESTS=OFF -DLK_BENCH=OFF >/dev/null
targets=$(cmake --build "$B" --target help | sed -n 's/^\(fuzz_[a-z0-9_]*\):.*/\1/p' | sort -u)
if [ -z "$targets" ]; then echo "no fuzz targets"; exit 0; fi
cmake --build "$B" -j "$(nproc)" --target $targets
for t in $targets; do
  corpus="$B/corpus/$t"; mkdir -p "$corpus"
  seeds="fuzz/seeds/${t#fuzz_}"
  echo "== $t (${SECONDS_EACH}s)"
  # A fixed seed keeps a CI run reproducible; FUZZ_SEED=0 picks a random one.
  "$B/fuzz/$t" -seed="${FUZZ_SEED:-1}" -max_total_time="$SECONDS_EACH" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) 2>"$B/$t.log" || { tail -50 "$B/$t.log"; exit 1; }
done
echo "fuzzers clean"
