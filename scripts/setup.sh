#!/usr/bin/env bash
# Installs everything the build, the app and the tests need on Debian 12 (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
# .ci/run installs the Debian packages itself and sets LK_SKIP_APT.
if [ -z "${LK_SKIP_APT:-}" ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends $(bash .ci/packages.sh)
fi
# npm packages are pinned by package-lock.json.
if [ -f package.json ]; then
  npm ci --no-audit --no-fund
fi
# The page's browser tests (playwright-core, pinned); they skip without it.
if command -v npm >/dev/null; then
  npm ci --prefix tests/page --no-audit --no-fund
fi
# js-libp2p peer and relay of the peer host's interop tests and benchmarks.
if command -v npm >/dev/null; then
  # 'npm ci' insists on lock entries for the QUIC addon's other-platform builds,
  # which the registry does not serve; install keeps the locked versions.
  npm install --prefix tests/fixtures/jsp2p --no-audit --no-fund --no-save
fi
