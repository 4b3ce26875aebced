#!/usr/bin/env bash
# Prints the Debian packages of .ci/packages.txt for this machine: a line
# "NAME [ARCH]" names a package Debian builds for ARCH alone, left out on
# other architectures (the build then does without it).
set -euo pipefail
arch=$(dpkg --print-architecture)
awk -v arch="[$arch]" '/^#/ || NF == 0 { next } NF == 1 || $2 == arch { print $1 }' "$(dirname "$0")/packages.txt"
