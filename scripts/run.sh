#!/usr/bin/env bash
# Set-up, build, then run the app in local HTTP mode: the page is at http://127.0.0.1:8890/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export LARKSPAN_CONNECT_HTTP=1
exec build/LarkspanConnect "$@"
