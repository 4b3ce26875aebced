#!/usr/bin/env bash
# Requests per second through the browser route, beside the same requests sent
# straight to the server, in one run (not a test): a browser's kept-alive
# connections ask GET /img (16 KiB) of the fake home server
#  - at home (one connection, and six at once): through a route pinned to the
#    server's HTTPS certificate, against a client speaking HTTPS to the server
#    itself;
#  - away (one connection): through a route on a real peer link (two nodes on
#    loopback joined by a forward), against a client speaking into the forward
#    itself.
#   bench/route.sh [BUILD_DIR]
# Everything it starts or writes is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build}
BENCH="$B/bench/connect_route_bench"
FAKE="$B/tests/fakehome"
PAIR="$B/bench/forward_pair"
for x in "$BENCH" "$FAKE" "$PAIR"; do
  [ -x "$x" ] || { echo "build connect_route_bench, fakehome and forward_pair first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

W=$(mktemp -d /tmp/lkroute-bench-XXXXXX)
fake_pid=
pair_pid=
cleanup() {
  # Both helpers end when their input ends.
  exec 3>&- 4>&- 2>/dev/null || true
  for p in $pair_pid $fake_pid; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill "$p" 2>/dev/null || true
  done
  rm -rf "$W"
}
trap cleanup EXIT

mkfifo "$W/fake.in" "$W/pair.in"
"$FAKE" <"$W/fake.in" >"$W/fake.out" 2>/dev/null &
fake_pid=$!
exec 3>"$W/fake.in"
for _ in $(seq 100); do grep -q http "$W/fake.out" && break; sleep 0.1; done
read -r HTTP HTTPS FP < <(python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print(j["http"], j["https"], j["fingerprint"])' "$W/fake.out")
curl -s -X POST "http://127.0.0.1:$HTTP/_fake/script" -d '{"path":"/img","padCount":16384,"padChar":"i","times":0}' >/dev/null

"$PAIR" "tcp:127.0.0.1:$HTTP" <"$W/pair.in" >"$W/pair.out" 2>"$W/pair.err" &
pair_pid=$!
exec 4>"$W/pair.in"
for _ in $(seq 200); do grep -q READY "$W/pair.out" && break; sleep 0.1; done
FWD=$(awk '/READY/ { print $2 }' "$W/pair.out")
[ -n "$FWD" ] || { echo "the peer link did not come up" >&2; cat "$W/pair.err" >&2; exit 1; }

ROUTE_TLS="127.0.0.1:$HTTPS" ROUTE_FP="$FP" ROUTE_FWD="127.0.0.1:$FWD" "$BENCH" --benchmark_format=json \
  --benchmark_out="$W/out.json" --benchmark_out_format=json >/dev/null
python3 - "$W/out.json" <<'PY'
import json, sys
rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("error_occurred"):
        print(b["name"], "failed:", b.get("error_message")); continue
    name, threads = b["name"].split("/")[0][3:], b["threads"]
    rates[(name, threads)] = b["items_per_second"]
for threads in sorted({t for _, t in rates}):
    for route, direct in (("RouteLanTls", "DirectTls"), ("RoutePeer", "DirectPeer")):
        r, d = rates.get((route, threads)), rates.get((direct, threads))
        if r and d:
            print(f"{threads} connection(s): {route:12s} {r:9.0f} req/s   {direct:10s} {d:9.0f} req/s   route/direct {r / d:.2f}")
PY
