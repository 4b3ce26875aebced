#!/usr/bin/env bash
# Installs everything the build, the app and the tests need on Debian 12 (run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends $(grep -v '^#' .ci/packages.txt)
# npm packages are pinned by package-lock.json.
if [ -f package.json ]; then
  npm ci --no-audit --no-fund
fi
