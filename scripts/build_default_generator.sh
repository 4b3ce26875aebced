#!/usr/bin/env bash
# Configures with CMake's default generator (Unix Makefiles) and builds the
# layer libraries, so that the build rules stay right for generators that,
# unlike Ninja, do not make output folders themselves. The compiles mostly hit
# ccache from the Ninja build: paths are made relative to the tree, and the
# build folder sits at the same depth as build/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-make}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLK_WERROR=ON -DLK_TESTS=OFF -DLK_BENCH=OFF >/dev/null
targets=$(cmake --build "$BUILD" --target help | sed -n 's/^\.\.\. \(lk_[a-z0-9_]*\).*$/\1/p')
cmake --build "$BUILD" -j "${JOBS:-$(nproc)}" --target $targets
