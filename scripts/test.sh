#!/usr/bin/env bash
# Set-up, build, every test, then each fuzzer for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
# Builds in other folders of this tree share ccache's entries.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/build_default_generator.sh
bash scripts/fuzz.sh
(cd build && ctest -j "$(nproc)" --output-on-failure --timeout 600)

# AES-GCM by OpenSSL, what CPUs without the multi-buffer library get: the QUIC
# layer, its tests and the interop peers built once more with that setting,
# and the QUIC tests run (the Go peer is the one the main build made).
cmake -S . -B build-openssl -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLK_WERROR=ON -DLK_AESGCM=openssl \
  -DLK_BENCH=OFF >/dev/null
cmake --build build-openssl -j "$(nproc)" --target quic_tests quicpeer
if [ -x build/tests/goquic ]; then cp -p build/tests/goquic build-openssl/tests/goquic; fi
build-openssl/tests/quic_tests --gtest_brief=1
