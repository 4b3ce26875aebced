#!/usr/bin/env bash
# Peer host against js-libp2p in one run: 16 MiB echo throughput and the time
# of 100 stream opens, ours<->ours, ours<->js, js<->js, over QUIC on 127.0.0.1.
# Prints each figure and the ratios of ours against js.
#   bench/p2p_host.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
[ -x "$B/bench/p2p_host_bench" ] || { echo "build the p2p_host_bench target first" >&2; exit 1; }
[ -d tests/fixtures/jsp2p/node_modules ] || npm ci --prefix tests/fixtures/jsp2p --no-audit --no-fund
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$B/bench/p2p_host_bench" --benchmark_format=json >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if "error_occurred" not in b}
def mbps(n): return runs[n]["bytes_per_second"] / 1e6 if n in runs else None
def per_open(n): return 1e3 / runs[n]["items_per_second"] if n in runs else None
echo = {k: mbps("BM_Echo" + k) for k in ("OursToOurs", "OursToJs", "JsToOurs", "JsToJs")}
opens = {k: per_open("BM_Open" + k) for k in ("OursToOurs", "JsToOurs", "JsToJs")}
for k, v in echo.items(): print(f"echo {k:11s} {v:8.1f} MB/s" if v else f"echo {k:11s}  (skipped)")
for k, v in opens.items(): print(f"open {k:11s} {v:8.3f} ms/stream" if v else f"open {k:11s}  (skipped)")
if echo["OursToOurs"] and echo["JsToJs"]:
    print(f"ratio echo ours<->ours / js<->js: {echo['OursToOurs'] / echo['JsToJs']:.2f}")
if echo["OursToJs"] and echo["JsToJs"]:
    print(f"ratio echo ours->js / js<->js:    {echo['OursToJs'] / echo['JsToJs']:.2f}")
if opens["OursToOurs"] and opens["JsToJs"]:
    print(f"ratio open time ours / js:        {opens['OursToOurs'] / opens['JsToJs']:.2f} (lower is faster)")
PY
